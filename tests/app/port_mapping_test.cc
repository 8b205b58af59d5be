/*
 * Runs TPortMapping on its own thread against a scripted router and checks which ports are added
 * and deleted, in what order, and which texts are reported. A test sets the router's answers in
 * TRouterScript and reads the calls back from it; TReports gathers the callbacks' texts in the
 * same way, each under its own mutex. Tests wait for a condition on one of the two instead of
 * sleeping, and call Stop before they read the lists without a lock. PortListText is checked
 * apart, with no thread.
 */
#include "app/port_mapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A limit for a mapping that does not act: the test then fails instead of hanging. A wait ends as
// soon as its condition holds, so passing tests do not take this long.
constexpr auto kDeadline = std::chrono::seconds(30);

// What a port mapping asked of its router, and the router's answers, set by
// the test. Shared with the fake, which the mapping owns.
struct TRouterScript {
  // Held by the fake on the mapping's thread and by the test while the mapping runs. After Stop
  // the tests read the fields without it.
  std::mutex mutex;
  std::condition_variable changed;
  bool present = true;          // Connect succeeds
  std::set<int> refused;        // AddMapping raises for these
  bool refuse_removal = false;  // DeleteMapping raises
  int granted = 3600;           // the lifetime AddMapping grants
  int connects = 0;
  std::vector<int> added;       // every AddMapping, in order
  std::vector<int> deleted;

  // Waits until `done` holds (under the lock), within kDeadline.
  template <typename Predicate>
  bool WaitFor(Predicate done) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives the predicate's last value, so false means the deadline passed. The lock is already
    // held when `done` runs: a predicate that locked the mutex again would deadlock.
    return changed.wait_for(lock, kDeadline, done);
  }
};

class TFakeRouter : public TRouter {
 public:
  // Keeps a reference, so the script must outlive the mapping that owns this fake. The tests
  // declare the script first for that order of destruction.
  explicit TFakeRouter(TRouterScript& script) : script_(script) {}
  const char* Protocol() const override { return "Fake"; }
  std::string Connect() override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    // Counted before the check below, so failed attempts count too and a test can wait for a
    // number of failed rounds.
    ++script_.connects;
    script_.changed.notify_all();
    if (!script_.present) throw ERouterError("no router answered");
    return "198.51.100.4";
  }
  // Ignores the lifetime asked for and grants the script's. A refused port throws before it is
  // recorded, so `added` holds the granted ports.
  int AddMapping(int port, int) override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    if (script_.refused.count(port) != 0) throw ERouterError("refused");
    script_.added.push_back(port);
    script_.changed.notify_all();
    return script_.granted;
  }
  void DeleteMapping(int port) override {
    // No notification here: the tests read `deleted` after Stop and do not wait for it.
    std::lock_guard<std::mutex> lock(script_.mutex);
    if (script_.refuse_removal) throw ERouterError("gone");
    script_.deleted.push_back(port);
  }

 private:
  TRouterScript& script_;
};

// The texts the mapping reported, gathered from its thread.
struct TReports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> logs, warnings, addresses;
  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings;
  }
  bool WaitForWarning() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [this] { return !warnings.empty(); });
  }
};

std::unique_ptr<TPortMapping> NewMapping(TRouterScript& script, TReports& reports,
                                         std::vector<int> ports, int lifetime, int retry) {
  auto mapping = std::make_unique<TPortMapping>(std::make_unique<TFakeRouter>(script),
                                                std::move(ports), lifetime, retry);
  // Makes a callback that appends to one list of `reports`. It holds references to both, so
  // `reports` must outlive the mapping. The callbacks are set before the caller starts the thread.
  const auto into = [&reports](std::vector<std::string>& list) {
    return [&reports, &list](const std::string& text) {
      std::lock_guard<std::mutex> lock(reports.mutex);
      list.push_back(text);
      reports.changed.notify_all();
    };
  };
  mapping->OnLog = into(reports.logs);
  mapping->OnWarning = into(reports.warnings);
  mapping->OnExternalAddress = into(reports.addresses);
  return mapping;
}

TEST(PortMappingTest, RenewsBeforeTheGrantedLifetimeLapsesAndRemovesAtStop) {
  TRouterScript script;
  script.granted = 2;  // renewed after 1 s, although 3600 were asked
  TReports reports;
  auto mapping = NewMapping(script, reports, {2121, 50000, 50001}, 3600, 300);
  mapping->Start();
  // Six additions are two whole rounds of the three ports: the first mapping and one renewal.
  ASSERT_TRUE(script.WaitFor([&] { return script.added.size() >= 6; })) << "no renewal";
  mapping->Stop();
  // Compares the first six, since another round may begin before Stop takes effect.
  EXPECT_EQ(std::vector<int>(script.added.begin(), script.added.begin() + 6),
            (std::vector<int>{2121, 50000, 50001, 2121, 50000, 50001}));
  EXPECT_EQ(script.deleted, (std::vector<int>{2121, 50000, 50001}));
  // The mapping is logged once, not at each renewal; the address goes to the server each time.
  ASSERT_EQ(reports.logs.size(), 2u);
  EXPECT_EQ(reports.logs[0], "Fake router forwards ports 2121, 50000-50001; external address "
                             "198.51.100.4");
  EXPECT_EQ(reports.logs[1], "Fake router no longer forwards ports 2121, 50000-50001");
  EXPECT_GE(reports.addresses.size(), 2u);
  EXPECT_EQ(reports.addresses[0], "198.51.100.4");
  EXPECT_TRUE(reports.warnings.empty());
}

TEST(PortMappingTest, AnAbsentRouterIsReportedOncePerRunOfFailures) {
  TRouterScript script;
  script.present = false;
  script.granted = 1;  // rounds every second, after success as after failure
  TReports reports;
  auto mapping = NewMapping(script, reports, {2121}, 3600, 1);
  mapping->Start();
  // The third attempt begins after two rounds have failed, so a warning for each failure would
  // already show as two.
  ASSERT_TRUE(script.WaitFor([&] { return script.connects >= 3; }));
  EXPECT_EQ(reports.Warnings().size(), 1u);
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.present = true;  // the router comes back ...
  }
  ASSERT_TRUE(script.WaitFor([&] { return !script.added.empty(); }));
  int connects = 0;
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.present = false;  // ... and goes again: a new run of failures
    // Read under the same lock as the change, so attempts counted beyond this number all meet an
    // absent router.
    connects = script.connects;
  }
  ASSERT_TRUE(script.WaitFor([&] { return script.connects >= connects + 3; }));
  mapping->Stop();
  const std::vector<std::string> warnings = reports.Warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Fake router: no router answered; serving on without it, trying again "
                         "every 1 s");
  // The mapping granted in between is still deleted at Stop, although the latest rounds failed.
  EXPECT_EQ(script.deleted, std::vector<int>{2121});
}

TEST(PortMappingTest, RemovesOnlyWhatWasMappedAndStopsAtARefusedRemoval) {
  TRouterScript script;
  script.refused = {50001};
  TReports reports;
  auto mapping = NewMapping(script, reports, {2121, 50000, 50001, 50002}, 3600, 300);
  mapping->Start();
  ASSERT_TRUE(reports.WaitForWarning());
  mapping->Stop();
  // The round ends at the refusal: 50002 was never asked for.
  EXPECT_EQ(script.added, (std::vector<int>{2121, 50000}));
  EXPECT_EQ(script.deleted, (std::vector<int>{2121, 50000}));
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(reports.Warnings()[0].rfind("Fake router: refused; serving on", 0), 0u);

  TRouterScript gone;
  TReports gone_reports;
  auto second = NewMapping(gone, gone_reports, {2121, 50000}, 3600, 300);
  second->Start();
  // Both ports must be mapped before removal is refused, as the warning below counts them.
  ASSERT_TRUE(gone.WaitFor([&] { return gone.added.size() == 2; }));
  {
    std::lock_guard<std::mutex> lock(gone.mutex);
    gone.refuse_removal = true;
  }
  second->Stop();
  // One warning covers both mappings: the first refused removal ends the attempt.
  EXPECT_EQ(gone_reports.Warnings(),
            std::vector<std::string>{"Fake router: gone; 2 mappings are left to lapse"});
}

TEST(PortListTextTest, ShowsRunsOfPortsAsRanges) {
  struct Case {
    std::vector<int> ports;
    const char* want;
  };
  const Case kCases[] = {
      {{}, ""},
      {{21}, "21"},
      {{2121, 50000, 50001, 50002}, "2121, 50000-50002"},
      {{21, 22, 990, 50000}, "21-22, 990, 50000"},
  };
  for (const Case& c : kCases) EXPECT_EQ(PortListText(c.ports), c.want) << c.want;
}

}  // namespace
