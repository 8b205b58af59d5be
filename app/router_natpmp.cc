// The NAT-PMP side of TRouter: the one file that includes libnatpmp.

// The library builds its error texts in, but declares them only on request.
#define ENABLE_STRNATPMPERR
#include <natpmp.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/router.h"
#include "platform/text.h"

namespace {

// The longest one request waits for its answer: the library would retry for
// about two minutes, which would hold up the switch-off.
constexpr std::chrono::milliseconds kAnswerWait{4000};

class TNatpmpRouter : public TRouter {
 public:
  TNatpmpRouter() = default;
  TNatpmpRouter(const TNatpmpRouter&) = delete;
  TNatpmpRouter& operator=(const TNatpmpRouter&) = delete;
  ~TNatpmpRouter() override { Close(); }

  const char* Protocol() const override { return "NAT-PMP"; }

  std::string Connect() override {
    Close();
    const int result = initnatpmp(&natpmp_, 0, 0);
    if (result < 0) {
      throw ERouterError(StrFormat("no gateway to ask: %s", strnatpmperr(result)));
    }
    open_ = true;
    Sent(sendpublicaddressrequest(&natpmp_), "the external address");
    const natpmpresp_t answer = Answer("the external address", NATPMP_RESPTYPE_PUBLICADDRESS, 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &answer.pnu.publicaddress.addr, text, sizeof text);
    return text;
  }

  int AddMapping(int port, int lifetime) override {
    const std::string what = StrFormat("port %d", port);
    Sent(sendnewportmappingrequest(&natpmp_, NATPMP_PROTOCOL_TCP, static_cast<uint16_t>(port),
                                   static_cast<uint16_t>(port), static_cast<uint32_t>(lifetime)),
         what.c_str());
    const natpmpresp_t answer = Answer(what.c_str(), NATPMP_RESPTYPE_TCPPORTMAPPING, port);
    const int outside = answer.pnu.newportmapping.mappedpublicport;
    if (outside != port) {
      // Clients are told the inside port number: another one outside is of no use.
      Sent(sendnewportmappingrequest(&natpmp_, NATPMP_PROTOCOL_TCP, static_cast<uint16_t>(port),
                                     0, 0),
           what.c_str());
      Answer(what.c_str(), NATPMP_RESPTYPE_TCPPORTMAPPING, port);
      throw ERouterError(StrFormat("port %d was refused: the router offers port %d instead",
                                   port, outside));
    }
    return static_cast<int>(answer.pnu.newportmapping.lifetime);
  }

  void DeleteMapping(int port) override {
    const std::string what = StrFormat("port %d", port);
    Sent(sendnewportmappingrequest(&natpmp_, NATPMP_PROTOCOL_TCP, static_cast<uint16_t>(port), 0,
                                   0),
         what.c_str());
    Answer(what.c_str(), NATPMP_RESPTYPE_TCPPORTMAPPING, port);
  }

 private:
  void Sent(int result, const char* what) {
    if (result < 0) throw ERouterError(StrFormat("%s: %s", what, strnatpmperr(result)));
  }

  // The answer to the pending request (of `type`, for the inside `port` of a
  // mapping), resent as the library's schedule says, within kAnswerWait.
  natpmpresp_t Answer(const char* what, uint16_t type, int port) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
      natpmpresp_t answer{};
      const int result = readnatpmpresponseorretry(&natpmp_, &answer);
      if (result >= 0) {
        if (answer.type == type && (type == NATPMP_RESPTYPE_PUBLICADDRESS ||
                                    answer.pnu.newportmapping.privateport == port)) {
          return answer;
        }
        // A late answer to an earlier request that was resent: a busy router
        // answers both copies. The library takes any answer for the pending
        // one, so the request is marked pending again and its answer awaited.
        natpmp_.has_pending_request = 1;
      } else if (result != NATPMP_TRYAGAIN) {
        throw ERouterError(StrFormat("%s: %s", what, strnatpmperr(result)));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw ERouterError(StrFormat("%s: the router does not answer", what));
      timeval retry{};
      getnatpmprequesttimeout(&natpmp_, &retry);
      const long retry_ms = retry.tv_sec * 1000L + retry.tv_usec / 1000 + 1;
      pollfd socket{natpmp_.s, POLLIN, 0};
      poll(&socket, 1, static_cast<int>(std::min<long>(retry_ms, left.count())));
    }
  }

  void Close() {
    if (open_) closenatpmp(&natpmp_);
    open_ = false;
  }

  natpmp_t natpmp_{};
  bool open_ = false;
};

}  // namespace

std::unique_ptr<TRouter> NewNatpmpRouter() { return std::make_unique<TNatpmpRouter>(); }
