#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "net/rate_limit.h"
#include "net/transfer_pace.h"

namespace {

using Clock = TQnRateLimit::Clock;
using std::chrono::milliseconds;

// The time a charge lets the transfer go on, in ms after `start`.
double After(Clock::time_point start, Clock::time_point until) {
  return std::chrono::duration<double, std::milli>(until - start).count();
}

TEST(RateLimitTest, WithoutARateNothingWaits) {
  TQnRateLimit limit;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(limit.BlockSize(), 0);
  EXPECT_EQ(limit.Charge(int64_t{1} << 40, now), now);
}

TEST(RateLimitTest, AnIdleLimitLetsTheBurstGoThenPaysByTheRate) {
  TQnRateLimit limit(100 * 1000);  // 100 bytes a ms
  const Clock::time_point start = Clock::now();
  // 100 ms of saved-up rate: 10 000 bytes go at once.
  EXPECT_LE(After(start, limit.Charge(10000, start)), 0.001);
  EXPECT_NEAR(After(start, limit.Charge(5000, start)), 50, 0.01);
  // A charge later than the bucket's debt starts from it, not from its own time.
  EXPECT_NEAR(After(start, limit.Charge(1000, start + milliseconds(20))), 60, 0.01);
}

TEST(RateLimitTest, TransfersThatShareALimitTakeEqualTurns) {
  TQnRateLimit limit(1000 * 1000);  // 1 000 bytes a ms
  const Clock::time_point start = Clock::now();
  limit.Charge(100 * 1000, start);  // the burst, spent
  // Two transfers that each charge a block and then wait until their time.
  Clock::time_point a = limit.Charge(10000, start);
  Clock::time_point b = limit.Charge(10000, start);
  int64_t moved_a = 10000, moved_b = 10000;
  while (std::min(a, b) < start + milliseconds(1000)) {
    if (a <= b) {
      a = limit.Charge(10000, a);
      moved_a += 10000;
    } else {
      b = limit.Charge(10000, b);
      moved_b += 10000;
    }
  }
  EXPECT_LE(std::abs(moved_a - moved_b), 10000);
  EXPECT_NEAR(static_cast<double>(moved_a + moved_b), 1000 * 1000, 30000);
}

TEST(RateLimitTest, ARateChangeAppliesToTheNextCharge) {
  TQnRateLimit limit(1000);
  const Clock::time_point start = Clock::now();
  limit.Charge(100, start);  // the burst
  EXPECT_NEAR(After(start, limit.Charge(1000, start)), 1000, 0.01);
  limit.SetRate(10000);
  EXPECT_NEAR(After(start, limit.Charge(1000, start)), 1100, 0.01);
  limit.SetRate(0);
  EXPECT_EQ(limit.Charge(1000, start), start);
}

TEST(RateLimitTest, BlocksAreAboutAFortiethOfASecondWithinTheirBounds) {
  struct Case { int64_t rate; int64_t block; };
  const Case kCases[] = {
      {100, TQnRateLimit::kSmallestBlock},
      {400 * 1024, 10 * 1024},
      {int64_t{1} << 40, TQnRateLimit::kLargestBlock},
  };
  for (const Case& c : kCases) EXPECT_EQ(TQnRateLimit(c.rate).BlockSize(), c.block) << c.rate;
}

TEST(TransferPaceTest, TheTightestLimitSetsTheBlockAndTheWait) {
  auto loose = std::make_shared<TQnRateLimit>(4000 * 1024);
  auto tight = std::make_shared<TQnRateLimit>(40 * 1024);
  TQnTransferPace pace;
  EXPECT_EQ(pace.BlockSize(12345), 12345);
  pace.SetLimits({loose, tight});
  EXPECT_TRUE(pace.Limited());
  EXPECT_EQ(pace.BlockSize(int64_t{1} << 30), 1024);
  // Both limits are charged: the loose one's debt grows by what moved.
  pace.Moved(4096);  // within both bursts: no wait
  const Clock::time_point now = Clock::now();
  EXPECT_GT(After(now, tight->Charge(1, now)), 0) << "the tight limit was not charged";
}

TEST(TransferPaceTest, InterruptEndsAWaitAndTheOnesAfterIt) {
  auto limit = std::make_shared<TQnRateLimit>(1);  // a byte a second
  TQnTransferPace pace;
  pace.SetLimits({limit});
  std::thread interrupter([&pace] {
    std::this_thread::sleep_for(milliseconds(50));
    pace.Interrupt();
  });
  const Clock::time_point start = Clock::now();
  pace.Moved(3600);  // an hour's worth, unless interrupted
  interrupter.join();
  pace.Moved(3600);  // still interrupted: no wait
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(10));
}

}  // namespace
