#include "app/hook_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/server_hooks.h"
#include "tests/app/temp_folder.h"

namespace {

// Collects the runner's log lines; any thread.
class TLines {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  bool Has(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// Waits until `line` was logged; false after a minute.
bool WaitForLine(const TLines& lines, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!lines.Has(line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

THookEvent Event(const std::string& program, const std::string& subject) {
  THookEvent event;
  event.hook = "AfterLogin";
  event.program = program;
  event.subject = subject;
  event.facts = {{"QNT_USER", subject}, {"HOME", "/nowhere"}};
  return event;
}

TEST(HookRunnerTest, AFreeWorkerTakesAnEventEvenWithNoRoomToWait) {
  TTempFolder folder;
  const std::string program = folder / "hook";
  WriteFile(program, "#!/bin/sh\necho \"$QNT_USER $HOME $KEPT\"\n");
  ::chmod(program.c_str(), 0755);
  TLines lines;
  THookLimits limits;
  limits.max_running = 1;
  limits.max_queued = 0;
  THookRunner runner(limits, {"HOME=/root", "KEPT=yes", "PATH=/usr/bin:/bin"},
                     [&lines](const std::string& line) { lines.Add(line); });
  runner.Post(Event(program, "first"));
  ASSERT_TRUE(WaitForLine(lines, "Hook AfterLogin (first): exit status 0"));
  // The event's facts replace the environment's entries of the same name.
  EXPECT_TRUE(lines.Has("Hook AfterLogin (first) output: first /nowhere yes"));
  runner.Post(Event(program, "second"));
  ASSERT_TRUE(WaitForLine(lines, "Hook AfterLogin (second): exit status 0"));
  EXPECT_EQ(runner.Dropped(), 0);
}

}  // namespace

// A NUL in a client's name cut the environment value there: the hook of a
// failed "demo" NUL "junk" was told of "demo", whom the logs did not name.
TEST(MakeHookEventTest, ShowsANulAsTheLogsDo) {
  THookFacts facts;
  facts.event = "login";
  facts.user = std::string("demo\0junk", 9);
  const THookEvent event = MakeHookEvent("AfterLogin", "/bin/true", facts);
  const auto user = std::find_if(event.facts.begin(), event.facts.end(),
                                 [](const auto& fact) { return fact.first == "QNT_USER"; });
  ASSERT_NE(user, event.facts.end());
  EXPECT_EQ(user->second, "demo?junk");
}
