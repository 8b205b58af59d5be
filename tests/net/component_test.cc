/*
 * Checks what a component tells its handlers and how it shares the stack. Status reports must
 * arrive with the finished text, and work reports must come from the outermost span of each mode
 * only. The last test follows the count of stack users as components come and go, so it needs a
 * process in which no other user is alive.
 */
#include "net/component.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/stack.h"

namespace {

TEST(ReportStatusTest, FormatsTheTextOfEachStatus) {
  struct Case {
    TQnStatus status;
    const char* argument;
    const char* want;
  };
  const Case kCases[] = {
      {hsResolving, "ftp.example", "Resolving hostname ftp.example."},
      {hsConnecting, "10.0.0.1", "Connecting to 10.0.0.1."},
      {hsConnected, "host", "Connected."},  // arguments beyond the text are ignored
      {hsDisconnecting, "", "Disconnecting."},
      {hsDisconnected, "", "Disconnected."},
      {hsStatusText, "", ""},
      {ftpTransfer, "100%s done", "100%s done"},  // inserted, never a format
  };
  TQnComponent component;
  std::string text;
  TQnStatus reported = hsStatusText;
  component.OnStatus = [&](TQnComponent* sender, TQnStatus status, const std::string& status_text) {
    EXPECT_EQ(sender, &component);
    reported = status;
    text = status_text;
  };
  // The cases share one component and one text variable, so neighbours need different texts: the
  // empty hsStatusText result shows that its handler ran, because "Disconnected." stood there
  // before.
  for (const Case& c : kCases) {
    component.ReportStatus(c.status, c.argument);
    EXPECT_EQ(reported, c.status);
    EXPECT_EQ(text, c.want) << c.argument;
  }
}

// Turns work events into strings, so that a test can compare their order and values in one go. The
// handlers capture this, so the log must stay in place while the component reports.
struct WorkLog {
  std::vector<std::string> events;
  void Attach(TQnComponent& component) {
    component.OnWorkBegin = [this](TQnComponent*, TWorkMode mode, int64_t maximum) {
      events.push_back("begin " + std::to_string(mode) + " " + std::to_string(maximum));
    };
    component.OnWork = [this](TQnComponent*, TWorkMode mode, int64_t count) {
      events.push_back("work " + std::to_string(mode) + " " + std::to_string(count));
    };
    component.OnWorkEnd = [this](TQnComponent*, TWorkMode mode) {
      events.push_back("end " + std::to_string(mode));
    };
  }
};

TEST(WorkSpanTest, NestedSpansReportOnlyTheOutermost) {
  TQnComponent component;
  WorkLog log;
  log.Attach(component);
  component.StartWork(wmWrite, 100);
  // The inner span only raises the depth to 2: it sends no begin event, and its maximum of 5
  // doesn't replace the 100.
  component.StartWork(wmWrite, 5);
  component.AddWork(wmWrite, 10);
  // Lowers the depth from 2 to 1 without an end event; the finish that reaches 0 sends it.
  component.FinishWork(wmWrite);
  EXPECT_EQ(component.WorkDepth(wmWrite), 1);
  component.FinishWork(wmWrite);
  EXPECT_EQ(log.events, (std::vector<std::string>{"begin 1 100", "work 1 10", "end 1"}));
  EXPECT_EQ(component.WorkCountMax(wmWrite), 100);
  EXPECT_EQ(component.WorkDepth(wmWrite), 0);
}

TEST(WorkSpanTest, WorkOutsideASpanIsIgnoredAndModesAreSeparate) {
  TQnComponent component;
  WorkLog log;
  log.Attach(component);
  component.AddWork(wmRead, 7);
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(component.WorkCount(wmRead), 0);

  component.StartWork(wmRead, 0);
  component.AddWork(wmRead, 3);
  component.AddWork(wmWrite, 9);  // no write span open
  component.AddWork(wmRead, int64_t{3} << 31);  // totals beyond 32 bits
  component.FinishWork(wmRead);
  // Counts are running totals, not steps: 3, then 3 + 6442450944 = 6442450947. The 9 written bytes
  // leave no trace.
  EXPECT_EQ(log.events, (std::vector<std::string>{"begin 0 0", "work 0 3",
                                                  "work 0 " + std::to_string((int64_t{3} << 31) + 3),
                                                  "end 0"}));
  // An unbalanced finish leaves the next span working.
  component.FinishWork(wmRead);
  component.StartWork(wmRead, 1);
  // Had the extra finish taken the depth to -1, this start would only bring it back to 0.
  EXPECT_EQ(component.WorkDepth(wmRead), 1);
}

TEST(StackUserTest, ComponentsHoldTheStackWhileTheyLive) {
  ASSERT_EQ(StackUsers(), 0);
  {
    // The inner scopes fix when each component is destroyed: the users go 2, 1, 0, and the shared
    // instance goes away only with the last one.
    TQnComponent first;
    TQnStack* stack = StackInstance();
    ASSERT_NE(stack, nullptr);
    {
      TQnComponent second;
      EXPECT_EQ(StackUsers(), 2);
      EXPECT_EQ(StackInstance(), stack);
    }
    EXPECT_EQ(StackUsers(), 1);
  }
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(StackInstance(), nullptr);
}

}  // namespace
