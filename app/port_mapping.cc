/*
 * Keeps a list of ports mapped on a router from a worker thread. Run repeats MapPorts and sleeps
 * for the seconds it returns; Stop raises stopping_, wakes and joins the worker, then deletes the
 * mappings listed in mapped_. That join hands mapped_ over, which is why no lock guards it.
 */
#include "app/port_mapping.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"

// With retry_ at least 1, a failed round is never repeated at once.
TPortMapping::TPortMapping(std::unique_ptr<TRouter> router, std::vector<int> ports, int lifetime,
                           int retry)
    : router_(std::move(router)),
      ports_(std::move(ports)),
      lifetime_(std::max(1, lifetime)),
      retry_(std::max(1, retry)) {}

TPortMapping::~TPortMapping() { Stop(); }

void TPortMapping::Start() { thread_ = std::thread([this] { Run(); }); }

void TPortMapping::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor's call ends here when the owner has already stopped.
    if (stopping_.load()) return;
    // Set under mutex_, or the store and the notify could fall between Run's test and its sleep,
    // and the join would last the whole wait.
    stopping_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (mapped_.empty()) return;
  std::vector<int> removed;
  for (int port : mapped_) {
    try {
      router_->DeleteMapping(port);
      removed.push_back(port);
    } catch (const ERouterError& error) {
      // A router that refuses one removal (or went away) would refuse the rest
      // as slowly: what is left lapses with its lifetime.
      Say(OnWarning, StrFormat("%s router: %s; %zu mappings are left to lapse",
                               router_->Protocol(), error.what(), mapped_.size() - removed.size()));
      break;
    }
  }
  mapped_.clear();
  if (!removed.empty()) {
    Say(OnLog, StrFormat("%s router no longer forwards ports %s", router_->Protocol(),
                         PortListText(removed).c_str()));
  }
}

void TPortMapping::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_.load()) {
    // Released during the round, so that Stop can raise the flag while the router is slow.
    lock.unlock();
    const int wait = MapPorts();
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(wait), [this] { return stopping_.load(); });
  }
}

int TPortMapping::MapPorts() {
  try {
    const std::string address = router_->Connect();
    int shortest = lifetime_;
    for (int port : ports_) {
      // The 0 is not waited out, since the predicate in Run already holds.
      if (stopping_.load()) return 0;
      const int granted = router_->AddMapping(port, lifetime_);
      // Renewals find their port listed. Noting each port at once lets Stop remove it even if a
      // later one fails.
      if (std::find(mapped_.begin(), mapped_.end(), port) == mapped_.end()) {
        mapped_.push_back(port);
      }
      // A grant of 0 sets no limit: grants of 3600, 600 and 0 leave 600, so the next round comes
      // after 300 s.
      if (granted > 0) shortest = std::min(shortest, granted);
    }
    if (failing_ || address != external_address_) {
      Say(OnLog, StrFormat("%s router forwards ports %s; external address %s",
                           router_->Protocol(), PortListText(ports_).c_str(), address.c_str()));
    }
    failing_ = false;
    external_address_ = address;
    if (OnExternalAddress) OnExternalAddress(address);
    // Renewed at half the lifetime, so that a late answer still comes in time.
    return std::max(1, shortest / 2);
  } catch (const ERouterError& error) {
    if (!failing_) {
      Say(OnWarning, StrFormat("%s router: %s; serving on without it, trying again every %d s",
                               router_->Protocol(), error.what(), retry_));
    }
    failing_ = true;
    return retry_;
  }
}

void TPortMapping::Say(const TOnText& handler, const std::string& text) const {
  if (handler) handler(text);
}

// Takes the ports in the order given, without sorting: 2121, 50000, 50001 gives "2121,
// 50000-50001", but 5, 4 stays "5, 4".
std::string PortListText(const std::vector<int>& ports) {
  std::string text;
  for (size_t i = 0; i < ports.size();) {
    size_t last = i;
    while (last + 1 < ports.size() && ports[last + 1] == ports[last] + 1) ++last;
    if (!text.empty()) text += ", ";
    text += std::to_string(ports[i]);
    if (last > i) text += "-" + std::to_string(ports[last]);
    i = last + 1;
  }
  return text;
}
