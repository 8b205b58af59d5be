#ifndef QNT_APP_PORT_MAPPING_H_
#define QNT_APP_PORT_MAPPING_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/router.h"

// Keeps TCP ports forwarded on the router ([Passive] MapPorts) while the
// server serves: a thread of its own maps them, learns the router's external
// address, renews the mappings when half of their granted lifetime has gone
// and, after a failure, tries again later. A router that is absent or refuses
// is reported once (again only after it worked in between); the server serves
// on meanwhile. Stop removes what was mapped.
//
// Threads: constructed, started, stopped and destroyed on one thread; the
// handlers run on the mapping's thread (and OnLog, OnWarning on the stopping
// one), so they must be safe to call from there.
class TPortMapping {
 public:
  using TOnText = std::function<void(const std::string& AText)>;

  // `lifetime`: the seconds asked for each mapping (at least 1); a mapping
  // granted "until removed" is renewed as often. `retry`: the seconds between
  // attempts after a failure. Takes the router.
  TPortMapping(std::unique_ptr<TRouter> router, std::vector<int> ports, int lifetime, int retry);
  TPortMapping(const TPortMapping&) = delete;
  TPortMapping& operator=(const TPortMapping&) = delete;
  // Stops (see Stop).
  ~TPortMapping();

  // The router's external address, each time it was learnt after a successful
  // round of mappings.
  TOnText OnExternalAddress;
  // What was mapped, once, and what was removed; for the activity log.
  TOnText OnLog;
  // A router that is absent or refuses, once per run of failures; a removal
  // that failed.
  TOnText OnWarning;

  // Starts the thread; the first round begins at once. Assign the handlers
  // before. Once only.
  void Start();
  // Ends the thread (a round under way ends after the port it is at) and
  // removes each mapping made, giving up at the first the router refuses.
  // Blocks while the router answers. Further calls do nothing.
  void Stop();

 private:
  void Run();
  // One round: connect, map every port. The seconds until the next round.
  int MapPorts();
  void Say(const TOnText& handler, const std::string& text) const;

  const std::unique_ptr<TRouter> router_;
  const std::vector<int> ports_;
  const int lifetime_;
  const int retry_;
  // Touched by the mapping's thread, then, once it has ended, by Stop.
  std::vector<int> mapped_;
  std::string external_address_;  // the last one announced
  bool failing_ = false;          // a failure was reported and none has worked since

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};  // written under mutex_, read anywhere
  std::thread thread_;
};

// The ports as a message shows them: runs of consecutive ports as "a-b"
// ("2121, 50000-50009").
std::string PortListText(const std::vector<int>& ports);

#endif  // QNT_APP_PORT_MAPPING_H_
