#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "tests/platform/scratch_folder.h"

namespace {

using std::chrono::steady_clock;

// Long enough for any child of these tests on a loaded machine.
constexpr auto kLongWait = std::chrono::seconds(60);

// An executable shell script `name` in `folder` with the lines `body`.
std::string Script(const TScratchFolder& folder, const std::string& name, const std::string& body) {
  const std::string path = folder / name;
  WriteBytes(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ChildProcessTest, GetsItsEnvironmentAndGivesItsOutputAndExitStatus) {
  TScratchFolder folder;
  const std::string program =
      Script(folder, "hook", "echo \"$GREETING $PATH\"\necho to-error >&2\nread line\nexit 7");
  TChildProcess child(program, {"GREETING=hello", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(child.WaitForExit(steady_clock::now() + kLongWait));
  // Standard input is /dev/null: the read ends at once.
  EXPECT_EQ(child.Output(), "hello /usr/bin:/bin\nto-error\n");
  EXPECT_EQ(child.OutputCut(), 0);
  EXPECT_EQ(child.ExitStatus(), 7);
  EXPECT_EQ(child.TermSignal(), 0);
}

TEST(ChildProcessTest, KeepsTheFirstBytesOfALongOutputWithoutBlockingTheChild) {
  TScratchFolder folder;
  const std::string program = Script(folder, "chatty", "head -c 1000000 /dev/zero");
  TChildProcess child(program, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(child.WaitForExit(steady_clock::now() + kLongWait));
  EXPECT_EQ(child.Output().size(), TChildProcess::kKeptOutput);
  EXPECT_EQ(child.OutputCut(), 1000000 - static_cast<int64_t>(TChildProcess::kKeptOutput));
  EXPECT_EQ(child.ExitStatus(), 0);
}

// This process blocks and ignores signals (the console program blocks SIGTERM
// in every thread and ignores SIGPIPE); none of that may reach a child.
TEST(ChildProcessTest, TheChildHasNoneOfThisProcesssSignalMaskOrIgnoredSignals) {
  TScratchFolder folder;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &term, &before);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  sigaction(SIGPIPE, &ignore, &previous_pipe);

  // With SIGPIPE ignored, yes would complain of the closed pipe and exit 1.
  TChildProcess pipe(Script(folder, "pipe", "yes | head -n 1"), {"PATH=/usr/bin:/bin"});
  TChildProcess sleeper(Script(folder, "sleeper", "exec sleep 60"), {"PATH=/usr/bin:/bin"});
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  ASSERT_TRUE(pipe.WaitForExit(steady_clock::now() + kLongWait));
  EXPECT_EQ(pipe.Output(), "y\n");
  EXPECT_EQ(pipe.ExitStatus(), 0);
  // A blocked SIGTERM would leave the child to the SIGKILL after the grace.
  EXPECT_FALSE(sleeper.WaitForExit(steady_clock::now()));
  sleeper.End(kLongWait);
  EXPECT_EQ(sleeper.TermSignal(), SIGTERM);
}

TEST(ChildProcessTest, EndKillsAGroupThatIgnoresSigtermAfterTheGrace) {
  TScratchFolder folder;
  // The shell and the sleep it starts both ignore SIGTERM.
  const std::string program =
      Script(folder, "stubborn", "trap '' TERM\necho started\nsleep 60\necho never");
  TChildProcess child(program, {"PATH=/usr/bin:/bin"});
  // Only once the trap is set is there anything to prove.
  const auto deadline = steady_clock::now() + kLongWait;
  while (child.Output().empty() && steady_clock::now() < deadline) {
    ASSERT_FALSE(child.WaitForExit(steady_clock::now() + std::chrono::milliseconds(20)));
  }
  ASSERT_EQ(child.Output(), "started\n");
  child.End(std::chrono::milliseconds(100));
  EXPECT_EQ(child.TermSignal(), SIGKILL);
  EXPECT_EQ(child.ExitStatus(), -1);
  EXPECT_EQ(child.Output().find("never"), std::string::npos);
}

TEST(ChildProcessTest, CancelEndsAWaitFromAnotherThread) {
  TScratchFolder folder;
  TChildProcess child(Script(folder, "sleeper", "exec sleep 60"), {"PATH=/usr/bin:/bin"});
  std::thread canceller([&child] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child.Cancel();
  });
  EXPECT_FALSE(child.WaitForExit(steady_clock::now() + kLongWait));
  canceller.join();
  EXPECT_TRUE(child.Cancelled());
  child.End(kLongWait);
  EXPECT_EQ(child.TermSignal(), SIGTERM);
}

TEST(ChildProcessTest, InheritsNoDescriptorOfThisProcess) {
  TScratchFolder folder;
  // Opened without close-on-exec, as a careless library might.
  const int fd = ::open(folder.Path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 50), 50);
  const std::string program = Script(folder, "fds", "[ -e /proc/$$/fd/50 ] && echo leaked\nexit 0");
  TChildProcess child(program, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(child.WaitForExit(steady_clock::now() + kLongWait));
  ::close(50);
  ::close(fd);
  EXPECT_EQ(child.Output(), "");
}

TEST(ChildProcessTest, AProgramThatCannotStartRaisesTheSystemsReason) {
  TScratchFolder folder;
  try {
    TChildProcess child(folder / "missing", {});
    FAIL() << "started";
  } catch (const TPlatformError& error) {
    EXPECT_EQ(std::string(error.what()), folder / "missing" + ": No such file or directory");
  }
}

TEST(ChildProcessTest, IsExecutableFileTellsWhyNot) {
  TScratchFolder folder;
  WriteBytes(folder / "plain", "x");
  const std::string script = Script(folder, "script", "exit 0");
  struct Case {
    std::string path;
    bool want;
    const char* problem;
  };
  const Case kCases[] = {
      {script, true, ""},
      {folder / "plain", false, "Permission denied"},
      {folder.Path(), false, "Not a regular file"},
      {folder / "missing", false, "No such file or directory"},
  };
  for (const Case& c : kCases) {
    std::string problem;
    EXPECT_EQ(IsExecutableFile(c.path, problem), c.want) << c.path;
    EXPECT_EQ(problem, c.problem) << c.path;
  }
}

}  // namespace
