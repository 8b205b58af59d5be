// The UPnP-IGD side of TRouter: the one file that includes libminiupnpc.

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <string>

#include "app/router.h"
#include "platform/text.h"

namespace {

// How long discovery waits for routers to answer the multicast search.
constexpr int kDiscoveryMs = 2000;
// The name a router shows beside the forwarding in its own list.
constexpr const char* kDescription = "QNT FTP Server";
// The IGD error of a router that keeps mappings only until they are removed.
constexpr int kOnlyPermanentLeasesSupported = 725;

// Connect fills urls_, data_ and target_, and the mapping calls read them, so a Connect that
// succeeded must come first. Copying is off because urls_ owns strings that Release frees: two
// copies would free them twice.
class TUpnpRouter : public TRouter {
 public:
  explicit TUpnpRouter(std::string local_address) : local_address_(std::move(local_address)) {}
  TUpnpRouter(const TUpnpRouter&) = delete;
  TUpnpRouter& operator=(const TUpnpRouter&) = delete;
  ~TUpnpRouter() override { Release(); }

  const char* Protocol() const override { return "UPnP"; }

  std::string Connect() override {
    // A repeated Connect must free the earlier URLs before the library writes new ones over them.
    Release();
    int error = 0;
    UPNPDev* devices =
        upnpDiscover(kDiscoveryMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
      throw ERouterError(StrFormat("no router answered the search (%s)", strupnperror(error)));
    }
    char lan_address[64] = "";
    const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan_address, sizeof lan_address);
    // The list is freed before any of the checks below can throw; urls_ and data_ do not depend on
    // it.
    freeUPNPDevlist(devices);
    // Set before the throws: a gateway that is found but not connected has filled urls_ too, and
    // Release must free it although Connect fails.
    if (found != 0) has_urls_ = true;
    if (found == 0) throw ERouterError("no Internet gateway among the devices that answered");
    if (found != 1) throw ERouterError("the Internet gateway reports that it is not connected");
    // A configured address wins; otherwise it is the address this host used toward the gateway.
    target_ = local_address_.empty() ? std::string(lan_address) : local_address_;
    char external[40] = "";
    const int result =
        UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external);
    if (result != UPNPCOMMAND_SUCCESS) {
      throw ERouterError(StrFormat("the external address was refused: %s", strupnperror(result)));
    }
    // The call may succeed and still leave the text empty.
    if (external[0] == '\0') throw ERouterError("the router knows no external address");
    return external;
  }

  // Asks for a timed lease first and, on error 725, once more for a permanent one. With a lifetime
  // of 3600 such a router makes this return 0, which tells the caller that the mapping stays until
  // DeleteMapping. Otherwise the requested lifetime is returned, as the library's call reports
  // only success or an error.
  int AddMapping(int port, int lifetime) override {
    int result = Add(port, lifetime);
    if (result == kOnlyPermanentLeasesSupported) {
      lifetime = 0;
      result = Add(port, lifetime);
    }
    if (result != UPNPCOMMAND_SUCCESS) {
      throw ERouterError(StrFormat("port %d was refused: %s", port, strupnperror(result)));
    }
    return lifetime;
  }

  void DeleteMapping(int port) override {
    const std::string text = std::to_string(port);
    const int result = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype,
                                              text.c_str(), "TCP", nullptr);
    if (result != UPNPCOMMAND_SUCCESS) {
      throw ERouterError(StrFormat("port %d stays: %s", port, strupnperror(result)));
    }
  }

 private:
  // Passes the same number as outside and inside port; the null remote host admits connections
  // from any address. Returns the library's code unjudged, so that AddMapping can react to 725.
  int Add(int port, int lifetime) {
    const std::string text = std::to_string(port);
    const std::string lease = std::to_string(lifetime);
    return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, text.c_str(),
                               text.c_str(), target_.c_str(), kDescription, "TCP", nullptr,
                               lease.c_str());
  }

  // The flag makes this harmless before the first Connect and when called twice, as by a failed
  // Connect and then the destructor.
  void Release() {
    if (has_urls_) FreeUPNPUrls(&urls_);
    has_urls_ = false;
  }

  const std::string local_address_;
  std::string target_;  // where the router forwards to, learnt by Connect
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool has_urls_ = false;
};

}  // namespace

std::unique_ptr<TRouter> NewUpnpRouter(std::string local_address) {
  return std::make_unique<TUpnpRouter>(std::move(local_address));
}
