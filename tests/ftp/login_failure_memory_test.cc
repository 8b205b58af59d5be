/*
 * Checks how TQnLoginFailureMemory slows down and bans clients that keep failing to log in. Each
 * moment is passed in as an argument, so no test sleeps and the expected times are exact. In the
 * first half, failures go in through RecordFailure, and AnswerTime turns them into the moment a
 * reply may go out, which also pushes back the next reply to that client. In the second half,
 * rules set through SetBanRules turn weighted failures into bans, which Banned, Bans and
 * BeginAttempt then reflect until they run out or Lift ends them. The calls on one memory build on
 * each other, so their order within a test matters.
 */
#include "ftp/login_failure_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = TQnLoginFailureMemory::Clock;

constexpr auto kWindow = std::chrono::minutes(10);

class LoginFailureMemoryTest : public ::testing::Test {
 protected:
  // The server's shape: 0.5 s doubling up to 16 s.
  TQnLoginFailureMemory memory_{kWindow, 100, 500ms, 16000ms};
  // Read once per test, so all offsets in a test are measured from the same moment, however slowly
  // the test itself runs.
  const Clock::time_point start_ = Clock::now();
};

TEST_F(LoginFailureMemoryTest, OneGuessPerSessionIsSlowedOnceTheThresholdIsReached) {
  // A guesser that hangs up after each refusal and connects again at once.
  Clock::time_point now = start_;
  std::vector<Clock::duration> waits;
  for (int guess = 0; guess < 9; ++guess) {
    // The second argument is the threshold: with 3, the client is held back only once three
    // failures are remembered.
    const Clock::time_point answer = memory_.AnswerTime("192.0.2.7", 3, now);
    waits.push_back(answer - now);
    // The failure is stamped with the time of the answer, not of the question, and the next guess
    // starts there too. The nine guesses therefore span 76 s, well inside the ten-minute window,
    // and none is forgotten on the way.
    memory_.RecordFailure("192.0.2.7", 3, answer);
    now = answer;
  }
  // The delay is 0.5 s doubled once per remembered failure: three give 0.5 * 8 = 4 s, four give 8
  // s, five give 16 s, and six would give 32 s but are capped at 16 s.
  const std::vector<Clock::duration> want = {0s, 0s, 0s, 4s, 8s, 16s, 16s, 16s, 16s};
  EXPECT_EQ(waits, want);
  // Another address is not held back.
  EXPECT_EQ(memory_.AnswerTime("192.0.2.8", 3, now), now);
}

TEST_F(LoginFailureMemoryTest, AttemptsInParallelSessionsAreAnsweredOneAfterAnother) {
  for (int i = 0; i < 2; ++i) memory_.RecordFailure("192.0.2.7", 2, start_);
  std::vector<Clock::time_point> answers;
  // All four ask at the same moment. Two failures mean a delay of 2 s, and each answer is placed 2
  // s after the one before, so opening more sessions gains a guesser nothing.
  for (int i = 0; i < 4; ++i) answers.push_back(memory_.AnswerTime("192.0.2.7", 2, start_));
  const std::vector<Clock::time_point> want = {start_ + 2s, start_ + 4s, start_ + 6s,
                                               start_ + 8s};
  EXPECT_EQ(answers, want);
  // Once they are past, an attempt waits only its own delay again.
  EXPECT_EQ(memory_.AnswerTime("192.0.2.7", 2, start_ + 60s), start_ + 62s);
}

TEST_F(LoginFailureMemoryTest, OnlyFailuresWithinTheWindowCount) {
  struct Case {
    std::vector<Clock::duration> failures;  // after start_
    Clock::duration asked;
    bool held;
  };
  // The threshold is 3 throughout. In the fourth case the failure at 0 s has expired by 602 s, but
  // those at 300, 540 and 601 s remain, so the client is held.
  const Case kCases[] = {
      {{0s, 1s, 2s}, kWindow - 1s, true},
      {{0s, 1s, 2s}, kWindow + 1s, false},        // the first one is forgotten
      {{0s, 300s, 540s}, kWindow + 1s, false},   // three in 10 min 1 s are not three in 10 min
      {{0s, 300s, 540s, 601s}, kWindow + 2s, true},
      {{0s, 1s}, 2s, false},
  };
  for (const Case& c : kCases) {
    // A fresh memory per case, since all of them use the same address and the same start.
    TQnLoginFailureMemory memory(kWindow, 100, 500ms, 16000ms);
    for (Clock::duration after : c.failures) memory.RecordFailure("192.0.2.7", 3, start_ + after);
    const Clock::time_point asked = start_ + c.asked;
    EXPECT_EQ(memory.AnswerTime("192.0.2.7", 3, asked) > asked, c.held)
        << c.failures.size() << " failures, asked after " << c.asked.count();
  }
}

TEST_F(LoginFailureMemoryTest, TheAddressFailedLongestAgoIsForgottenFirst) {
  // Room for two addresses only, so recording a third has to push one out.
  TQnLoginFailureMemory memory(kWindow, 2, 500ms, 16000ms);
  memory.RecordFailure("192.0.2.1", 1, start_);
  memory.RecordFailure("192.0.2.2", 1, start_ + 1s);
  memory.RecordFailure("192.0.2.1", 1, start_ + 2s);  // .1 failed again: .2 is now the oldest
  memory.RecordFailure("192.0.2.3", 1, start_ + 3s);
  const Clock::time_point now = start_ + 4s;
  EXPECT_GT(memory.AnswerTime("192.0.2.1", 1, now), now);
  EXPECT_EQ(memory.AnswerTime("192.0.2.2", 1, now), now);
  EXPECT_GT(memory.AnswerTime("192.0.2.3", 1, now), now);
}

TEST_F(LoginFailureMemoryTest, ManyFailuresKeepTheLongestDelayAndNoThresholdHoldsNothing) {
  // A thousand failures would double the delay a thousand times, far beyond what a duration can
  // hold; the result must still be the 16 s cap.
  for (int i = 0; i < 1000; ++i) memory_.RecordFailure("192.0.2.7", 1, start_ + i * 1ms);
  const Clock::time_point now = start_ + 2s;
  EXPECT_EQ(memory_.AnswerTime("192.0.2.7", 1, now), now + 16s);
  // The call before has already put an answer at now + 16s for this address, yet a threshold of 0
  // ignores both that and the failures.
  EXPECT_EQ(memory_.AnswerTime("192.0.2.7", 0, now), now);
}

TEST_F(LoginFailureMemoryTest, SessionsOnManyThreadsNeverShareAnAnswerTime) {
  memory_.RecordFailure("192.0.2.7", 1, start_);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never moves. The results need no lock and are read only after the joins.
  std::vector<std::vector<Clock::time_point>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &answers] {
      for (int i = 0; i < kEach; ++i) {
        // If reading the last answer time and moving it on were not one step, two threads could
        // get the same time, and the sorted list would show a duplicate and a gap.
        answers[t].push_back(memory_.AnswerTime("192.0.2.7", 1, start_));
        // Failures of other addresses change the memory meanwhile.
        memory_.RecordFailure("198.51.100." + std::to_string(t), 1, start_);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Clock::time_point> all;
  for (const auto& some : answers) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], start_ + (i + 1) * 1s) << i;  // one failure: each waits 1 s more
  }
}

// --- bans ------------------------------------------------------------------------

using Kind = TQnFailureKind;

class BanTest : public ::testing::Test {
 protected:
  // The ban rules count over their own 60 s window, separate from the ten minutes that govern the
  // delays.
  BanTest() {
    TQnBanRules rules;
    rules.failures = 5;
    rules.window = 60s;
    rules.duration = 100s;
    rules.safe_list = TQnNetworkList::Parse("192.0.2.200");
    memory_.SetBanRules(rules);
  }
  // Records `kinds` from `address`, one a second from `from`; the last notice.
  std::optional<TQnBanNotice> Fail(const std::string& address, std::vector<Kind> kinds,
                                   Clock::duration from = 0s) {
    std::optional<TQnBanNotice> notice;
    Clock::duration at = from;
    for (Kind kind : kinds) {
      // Each notice replaces the one before, so the caller sees a ban only if the last failure in
      // the list brought it about.
      notice = memory_.RecordFailure(address, 3, start_ + at, kind);
      at += 1s;
    }
    return notice;
  }
  TQnLoginFailureMemory memory_{kWindow, 100, 500ms, 16000ms};
  const Clock::time_point start_ = Clock::now();
};

TEST_F(BanTest, FailuresWithinTheWindowBanByTheirWeight) {
  const Kind w = Kind::kWrongPassword, u = Kind::kUnknownUser, l = Kind::kConnectionLimit;
  struct Case {
    const char* what;
    std::vector<Kind> kinds;
    bool banned;
  };
  // A wrong password weighs 1, an unknown user 2 and a connection limit 1, against a limit of 5.
  // Connection limits add to the sum but cannot ban without a failed log-in: eight alone do
  // nothing, while four and a wrong password reach 5.
  const Case kCases[] = {
      {"four wrong passwords", {w, w, w, w}, false},
      {"five wrong passwords", {w, w, w, w, w}, true},
      {"three unknown users count six", {u, u, u}, true},
      {"two unknown users and a wrong password", {u, u, w}, true},
      {"connection limits alone", {l, l, l, l, l, l, l, l}, false},
      {"connection limits and a wrong password", {l, l, l, l, w}, true},
  };
  int i = 0;
  for (const Case& c : kCases) {
    // Each case gets its own address because they all share one memory.
    const std::string address = "198.51.100." + std::to_string(++i);
    const auto notice = Fail(address, c.kinds);
    EXPECT_EQ(notice.has_value(), c.banned) << c.what;
    EXPECT_EQ(memory_.Banned(address, start_ + 10s), c.banned) << c.what;
    if (notice) {
      EXPECT_EQ(notice->client, address);
      EXPECT_GE(notice->failures, 5) << c.what;
      EXPECT_EQ(notice->duration, 100s);
      EXPECT_EQ(notice->ban, 1);
    }
  }
  // Five failures spread over more than the window ban nobody.
  for (int n = 0; n < 5; ++n) {
    // At 20 s apart, no more than four failures fit in 60 s, one short of the limit.
    EXPECT_FALSE(memory_.RecordFailure("203.0.113.1", 3, start_ + n * 20s));
  }
}

TEST_F(BanTest, ABanEndsAfterItsDurationAndARepeatWithinADayDoublesIt) {
  const std::vector<Kind> five(5, Kind::kWrongPassword);
  ASSERT_TRUE(Fail("198.51.100.1", five));
  // The ban starts with the fifth failure, at 4 s, and so runs until 104 s.
  EXPECT_TRUE(memory_.Banned("198.51.100.1", start_ + 103s));
  EXPECT_FALSE(memory_.Banned("198.51.100.1", start_ + 105s));
  // The failures before the ban do not count again.
  EXPECT_FALSE(Fail("198.51.100.1", {Kind::kWrongPassword}, 200s));
  const auto second = Fail("198.51.100.1", five, 300s);
  ASSERT_TRUE(second);
  // The repeat doubles the 100 s of the rules; the third ban below doubles it again, to 400 s.
  EXPECT_EQ(second->duration, 200s);
  EXPECT_EQ(second->ban, 2);
  const auto third = Fail("198.51.100.1", five, 1000s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->duration, 400s);
  // More than a day after the last ban: back to the first duration.
  const auto later = Fail("198.51.100.1", five, 1000s + 25h);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->duration, 100s);
}

TEST_F(BanTest, AnIPv6ClientIsCountedByItsSlash64AndTheSafeListIsNeverBanned) {
  for (int i = 1; i <= 5; ++i) {
    // Five different addresses with one failure each: they reach the limit only because they share
    // one count.
    memory_.RecordFailure("2001:db8:1:2::" + std::to_string(i), 3, start_ + i * 1s);
  }
  EXPECT_TRUE(memory_.Banned("2001:db8:1:2:ffff::9", start_ + 10s));
  EXPECT_FALSE(memory_.Banned("2001:db8:1:3::1", start_ + 10s));
  EXPECT_FALSE(Fail("192.0.2.200", std::vector<Kind>(10, Kind::kUnknownUser)));
  EXPECT_FALSE(memory_.Banned("192.0.2.200", start_ + 10s));
}

TEST_F(BanTest, ASuccessForgivesTheConnectionLimitsButNotTheFailedLogins) {
  Fail("198.51.100.1", {Kind::kWrongPassword, Kind::kConnectionLimit, Kind::kConnectionLimit,
                        Kind::kConnectionLimit});
  // Before this the sum is 4. With the three connection limits dropped, one wrong password is
  // left: two more make 3, and the last two make 5, which bans.
  memory_.RecordSuccess("198.51.100.1");
  EXPECT_FALSE(Fail("198.51.100.1", {Kind::kWrongPassword, Kind::kWrongPassword}, 10s));
  EXPECT_TRUE(Fail("198.51.100.1", {Kind::kWrongPassword, Kind::kWrongPassword}, 20s));
}

TEST_F(BanTest, AttemptsRunningAtOnceNeverPassTheCount) {
  // Five attempts may check their passwords at once; the sixth is refused.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(memory_.BeginAttempt("198.51.100.1", start_)) << i;
  EXPECT_FALSE(memory_.BeginAttempt("198.51.100.1", start_));
  EXPECT_TRUE(memory_.BeginAttempt("198.51.100.2", start_)) << "another client waits";
  // Two of them fail: three can run again, less the ones still running.
  for (int i = 0; i < 2; ++i) {
    // The failure is recorded before the attempt ends, so its place is never free while the
    // failure is still uncounted.
    memory_.RecordFailure("198.51.100.1", 3, start_ + 1s);
    memory_.EndAttempt("198.51.100.1");
  }
  // Two failures and three running attempts still fill all five places.
  EXPECT_FALSE(memory_.BeginAttempt("198.51.100.1", start_ + 2s));
  for (int i = 0; i < 3; ++i) memory_.EndAttempt("198.51.100.1");  // they succeeded
  // With nothing running, the two failures leave three places, and the fourth call below is
  // refused.
  EXPECT_TRUE(memory_.BeginAttempt("198.51.100.1", start_ + 2s));
  EXPECT_TRUE(memory_.BeginAttempt("198.51.100.1", start_ + 2s));
  EXPECT_TRUE(memory_.BeginAttempt("198.51.100.1", start_ + 2s));
  EXPECT_FALSE(memory_.BeginAttempt("198.51.100.1", start_ + 2s));
}

TEST_F(BanTest, TheTableIsBoundedAndNewRulesKeepTheBansInForce) {
  TQnLoginFailureMemory small(kWindow, 3, 500ms, 16000ms);
  TQnBanRules rules;
  rules.failures = 1;
  rules.window = 60s;
  rules.duration = 100s;
  small.SetBanRules(rules);
  ASSERT_TRUE(small.RecordFailure("198.51.100.1", 3, start_));
  ASSERT_TRUE(small.RecordFailure("198.51.100.2", 3, start_ + 1s));
  rules.failures = 3;  // a reload
  small.SetBanRules(rules);
  EXPECT_TRUE(small.Banned("198.51.100.1", start_ + 2s));
  small.RecordFailure("198.51.100.3", 3, start_ + 2s);
  // A fourth address in a table of three drops the first one, and its ban goes with it although it
  // had until 100 s to run.
  small.RecordFailure("198.51.100.4", 3, start_ + 3s);  // the oldest goes
  EXPECT_FALSE(small.Banned("198.51.100.1", start_ + 4s));
  EXPECT_TRUE(small.Banned("198.51.100.2", start_ + 4s));
}

TEST_F(BanTest, OperatorAndRuleBansShareOneListAndALiftForgivesAtOnce) {
  ASSERT_TRUE(Fail("198.51.100.1", std::vector<Kind>(5, Kind::kWrongPassword)));
  const auto ban = memory_.Ban("198.51.100.2", "banned by the operator", 3600s, start_ + 4s);
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->duration, 3600s);
  EXPECT_FALSE(memory_.Ban("192.0.2.200", "banned by the operator", 3600s, start_ + 4s))
      << "the safe list is never banned";
  bool by_operator = false;
  EXPECT_TRUE(memory_.Banned("198.51.100.2", start_ + 5s, &by_operator));
  EXPECT_TRUE(by_operator);
  // The flag is still true from the call before, so this also shows that it is written for a
  // rule's ban and not only set for an operator's.
  EXPECT_TRUE(memory_.Banned("198.51.100.1", start_ + 5s, &by_operator));
  EXPECT_FALSE(by_operator);

  const std::vector<TQnBanEntry> bans = memory_.Bans(start_ + 10s);
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].client, "198.51.100.1");
  EXPECT_EQ(bans[0].reason, "5 failed log-ins");
  EXPECT_EQ(bans[0].count, 1);
  EXPECT_EQ(bans[0].left, 94s);  // 100 s from the fifth failure, 4 s after the start
  EXPECT_EQ(bans[1].client, "198.51.100.2");
  EXPECT_EQ(bans[1].reason, "banned by the operator");
  EXPECT_EQ(bans[1].left, 3594s);
  // The refused ban of the safe-listed address is not counted.
  EXPECT_EQ(memory_.BansImposed(), 2);
  // The rule's ban ends on its own and leaves the list.
  EXPECT_EQ(memory_.Bans(start_ + 200s).size(), 1u);

  EXPECT_TRUE(memory_.Lift("198.51.100.2", start_ + 201s));
  // A second lift finds nothing to end and says so.
  EXPECT_FALSE(memory_.Lift("198.51.100.2", start_ + 201s));
  EXPECT_FALSE(memory_.Banned("198.51.100.2", start_ + 201s));
  EXPECT_TRUE(memory_.BeginAttempt("198.51.100.2", start_ + 201s));
  EXPECT_TRUE(memory_.Bans(start_ + 201s).empty());
  EXPECT_EQ(memory_.BansImposed(), 2) << "a counter of bans imposed";
}

TEST_F(BanTest, ALiftForgetsTheFailuresSoTheNextOneNeitherBansNorWaits) {
  ASSERT_TRUE(Fail("198.51.100.1", std::vector<Kind>(5, Kind::kWrongPassword)));
  ASSERT_TRUE(memory_.Lift("198.51.100.1", start_ + 10s));
  EXPECT_FALSE(Fail("198.51.100.1", std::vector<Kind>(4, Kind::kWrongPassword), 11s));
  // Four failures since the lift stay below the threshold of 5; had the five earlier ones been
  // kept, the client would have to wait.
  EXPECT_EQ(memory_.AnswerTime("198.51.100.1", 5, start_ + 20s), start_ + 20s);
}

TEST(OperatorBanTest, BansWithoutRulesAndIPv6ClientsByTheirSlash64) {
  TQnLoginFailureMemory memory(kWindow, 100, 500ms, 16000ms);
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(memory.MayBeBanned());
  // No rules were set, so an operator's ban works without them. A duration of 0 is raised to one
  // second, and the ban is already over at exactly now + 1s.
  ASSERT_TRUE(memory.Ban("2001:db8:1:2::7", "spam", 0s, now));
  EXPECT_TRUE(memory.MayBeBanned());
  EXPECT_TRUE(memory.Banned("2001:db8:1:2::8", now));
  EXPECT_FALSE(memory.Banned("2001:db8:1:2::8", now + 1s)) << "at least a second, here exactly";
  ASSERT_TRUE(memory.Ban("2001:db8:1:2::7", "spam", 60s, now));
  EXPECT_FALSE(memory.BeginAttempt("2001:db8:1:2::9", now + 1s));
  const std::vector<TQnBanEntry> bans = memory.Bans(now + 1s);
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].client, "2001:db8:1:2::/64");
  EXPECT_EQ(bans[0].count, 2) << "the second ban within a day";
  // Lift takes the client as Bans lists it, here the /64 network, so an entry can be passed
  // straight back.
  EXPECT_TRUE(memory.Lift(bans[0].client, now + 1s));
  EXPECT_FALSE(memory.Banned("2001:db8:1:2::7", now + 1s));
}

}  // namespace
