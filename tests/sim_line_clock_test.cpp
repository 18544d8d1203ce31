// The line's pacing, checked on the schedule itself rather than by timing a real line.
#include <gtest/gtest.h>

#include "sim/line_clock.h"

namespace {

using k2sim::line_clock;
using k2sim::mono_ns;

// Feeds line_clock made-up times and checks when it lets bytes go, so no test sleeps. A burst is
// started, due() tells how many bytes may have gone by a given time, and sent() records them,
// which moves next_deadline().
constexpr mono_ns t0 = 1'000'000'000'000;
// 11 bits at 4800 baud, rounded down to whole nanoseconds.
constexpr mono_ns one_char = 2'291'666;

TEST(SimLineClock, EachByteIsDueOneCharacterTimeAfterTheLast) {
  line_clock clock(true);
  clock.start_burst(t0);
  EXPECT_EQ(clock.next_deadline(), t0 + one_char);
  EXPECT_EQ(clock.due(t0 + one_char - 1, 10), 0U);
  EXPECT_EQ(clock.due(t0 + one_char, 10), 1U);
  // 480 characters are exactly 1.1 s of line time.
  EXPECT_EQ(clock.due(t0 + 1'100'000'000 - 1, 1000), 479U);
  EXPECT_EQ(clock.due(t0 + 1'100'000'000, 1000), 480U);
  // Time would allow 480, but only 100 are waiting.
  EXPECT_EQ(clock.due(t0 + 1'100'000'000, 100), 100U);
}

TEST(SimLineClock, SendingByteByByteDoesNotDrift) {
  line_clock clock(true);
  clock.start_burst(t0);
  // Adding the rounded one_char 48000 times would come out 32000 ns short of 110 s.
  for (int i = 0; i < 48'000; ++i) clock.sent(1);
  // 48000 characters take exactly 110 s; the next one finishes a character later.
  EXPECT_EQ(clock.next_deadline(), t0 + 110'000'000'000 + one_char);
}

TEST(SimLineClock, LateWakeUpCatchesUpInsteadOfShifting) {
  line_clock clock(true);
  clock.start_burst(t0);
  // The wake-up is about 5 us late for the tenth byte, yet the eleventh stays due at its place
  // counted from t0.
  clock.sent(clock.due(t0 + 10 * one_char + 5'000, 100));
  EXPECT_EQ(clock.next_deadline(), t0 + 11 * 11'000'000'000 / 4800);
}

TEST(SimLineClock, IdleLineRestartsButBusyLineKeepsItsSchedule) {
  line_clock clock(true);
  clock.start_burst(t0);
  clock.sent(2);
  const mono_ns free = t0 + 2 * 11'000'000'000 / 4800;
  // Asked for 100 ns before the line is free, the burst begins when it is free; asked for 7 ms
  // after, it begins at once.
  clock.start_burst(free - 100);
  EXPECT_EQ(clock.next_deadline(), free + one_char);
  clock.start_burst(free + 7'000'000);
  EXPECT_EQ(clock.next_deadline(), free + 7'000'000 + one_char);
}

TEST(SimLineClock, GapSilencesTheLineAfterTheLastByte) {
  for (const bool paced : {true, false}) {
    line_clock clock(paced);
    clock.start_burst(t0);
    // Three rounded characters make 6874998 ns, 2 short of the exact 6875000, so the extra 10 ns
    // makes the third byte due.
    clock.sent(clock.due(t0 + 3 * one_char + 10, 3));
    clock.pause(5'000'000);
    const mono_ns free = paced ? t0 + 3 * 11'000'000'000 / 4800 : t0;
    const mono_ns next = free + 5'000'000 + (paced ? one_char : 0);
    EXPECT_EQ(clock.next_deadline(), next) << paced;
    EXPECT_EQ(clock.due(next - 1, 4), 0U) << paced;
    // Paced, one byte is due here; unpaced, all four may go.
    EXPECT_GE(clock.due(next, 4), 1U) << paced;
  }
}

TEST(SimLineClock, UnpacedLetsEverythingGoAtOnce) {
  line_clock clock(false);
  clock.start_burst(t0);
  EXPECT_EQ(clock.next_deadline(), t0);
  EXPECT_EQ(clock.due(t0, 1 << 20), 1U << 20);
}

}  // namespace
