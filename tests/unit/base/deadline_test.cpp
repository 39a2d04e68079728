#include "httpc/base/deadline.h"

#include <chrono>

#include <gtest/gtest.h>

namespace httpc {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Deadline, NeverIsTheOnlyOneThatMakesPollWaitWithoutEnd) {
  EXPECT_TRUE(Deadline::never().is_never());
  EXPECT_FALSE(Deadline::never().expired());
  EXPECT_EQ(Deadline::never().poll_timeout_ms(), -1);
  EXPECT_EQ(Deadline::never().remaining(), Clock::duration::max());

  // A deadline in the past gives poll a zero timeout: a negative one would wait forever.
  for (const Deadline past :
       {Deadline::at(Clock::now() - seconds(1)), Deadline::at(Clock::now() - hours(24 * 365)),
        Deadline::at(Clock::now())}) {
    EXPECT_TRUE(past.expired());
    EXPECT_EQ(past.remaining(), Clock::duration::zero());
    EXPECT_EQ(past.poll_timeout_ms(), 0);
  }
  // One far away, but not never, is capped rather than wrapped round to a negative count.
  for (const Deadline far : {Deadline::after(hours(24 * 365)),
                             Deadline::at(Clock::time_point::max() - Clock::duration(1))}) {
    EXPECT_FALSE(far.is_never());
    EXPECT_FALSE(far.expired());
    EXPECT_EQ(far.poll_timeout_ms(), 1'000'000'000);
  }
}

TEST(Deadline, PollTimeoutRoundsUpSoThatAWaitNeverEndsEarly) {
  // Read before the time left: however little time passes in between, the milliseconds given
  // to poll cover what is left. Rounding down would end a poll early and spin on a last
  // fraction of a millisecond.
  for (const Clock::duration left :
       {microseconds(100), microseconds(700), milliseconds(5) + microseconds(300),
        seconds(100) + microseconds(900)}) {
    const Deadline deadline = Deadline::after(left);
    const int timeout_ms = deadline.poll_timeout_ms();
    const Clock::duration remaining = deadline.remaining();
    EXPECT_GE(milliseconds(timeout_ms), remaining)
        << std::chrono::duration_cast<microseconds>(left).count() << " us";
    EXPECT_LE(milliseconds(timeout_ms), left + milliseconds(1));
  }
}

TEST(Deadline, EarliestOfTwoIsTheSoonerWhicheverComesFirst) {
  const Deadline soon = Deadline::after(seconds(10));
  const Deadline later = Deadline::after(seconds(20));
  const Deadline past = Deadline::at(Clock::now() - seconds(1));
  struct Row {
    Deadline a;
    Deadline b;
    Deadline expected;
  };
  const Row rows[] = {
      {soon, later, soon},
      {later, soon, soon},
      {soon, Deadline::never(), soon},
      {Deadline::never(), soon, soon},
      {past, soon, past},
      {Deadline::never(), Deadline::never(), Deadline::never()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Deadline::earliest(row.a, row.b).when(), row.expected.when());
  }
  EXPECT_TRUE(Deadline::earliest(Deadline::never(), Deadline::never()).is_never());
}

}  // namespace
}  // namespace httpc
