#include "ftp/login_failure_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  const Clock::time_point start_ = Clock::now();
};

TEST_F(LoginFailureMemoryTest, OneGuessPerSessionIsSlowedOnceTheThresholdIsReached) {
  // A guesser that hangs up after each refusal and connects again at once.
  Clock::time_point now = start_;
  std::vector<Clock::duration> waits;
  for (int guess = 0; guess < 9; ++guess) {
    const Clock::time_point answer = memory_.AnswerTime("192.0.2.7", 3, now);
    waits.push_back(answer - now);
    memory_.RecordFailure("192.0.2.7", 3, answer);
    now = answer;
  }
  const std::vector<Clock::duration> want = {0s, 0s, 0s, 4s, 8s, 16s, 16s, 16s, 16s};
  EXPECT_EQ(waits, want);
  // Another address is not held back.
  EXPECT_EQ(memory_.AnswerTime("192.0.2.8", 3, now), now);
}

TEST_F(LoginFailureMemoryTest, AttemptsInParallelSessionsAreAnsweredOneAfterAnother) {
  for (int i = 0; i < 2; ++i) memory_.RecordFailure("192.0.2.7", 2, start_);
  std::vector<Clock::time_point> answers;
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
  const Case kCases[] = {
      {{0s, 1s, 2s}, kWindow - 1s, true},
      {{0s, 1s, 2s}, kWindow + 1s, false},        // the first one is forgotten
      {{0s, 300s, 540s}, kWindow + 1s, false},   // three in 10 min 1 s are not three in 10 min
      {{0s, 300s, 540s, 601s}, kWindow + 2s, true},
      {{0s, 1s}, 2s, false},
  };
  for (const Case& c : kCases) {
    TQnLoginFailureMemory memory(kWindow, 100, 500ms, 16000ms);
    for (Clock::duration after : c.failures) memory.RecordFailure("192.0.2.7", 3, start_ + after);
    const Clock::time_point asked = start_ + c.asked;
    EXPECT_EQ(memory.AnswerTime("192.0.2.7", 3, asked) > asked, c.held)
        << c.failures.size() << " failures, asked after " << c.asked.count();
  }
}

TEST_F(LoginFailureMemoryTest, TheAddressFailedLongestAgoIsForgottenFirst) {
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
  for (int i = 0; i < 1000; ++i) memory_.RecordFailure("192.0.2.7", 1, start_ + i * 1ms);
  const Clock::time_point now = start_ + 2s;
  EXPECT_EQ(memory_.AnswerTime("192.0.2.7", 1, now), now + 16s);
  EXPECT_EQ(memory_.AnswerTime("192.0.2.7", 0, now), now);
}

TEST_F(LoginFailureMemoryTest, SessionsOnManyThreadsNeverShareAnAnswerTime) {
  memory_.RecordFailure("192.0.2.7", 1, start_);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<Clock::time_point>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &answers] {
      for (int i = 0; i < kEach; ++i) {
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

}  // namespace
