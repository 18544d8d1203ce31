// One cause's status lines at most once a second, the rest counted and told.
#include "base/status_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using k2term::status_throttle;
using std::chrono::milliseconds;

std::string more(std::uint64_t n) {
  return "CW: " + k2term::counted(n, "more datagram") + " cut";
}

TEST(StatusThrottle, OneLineASecondAndTheCountOfTheRest) {
  struct event {
    int at_ms;
    bool offered;                      // a line of the cause (else a look for what is due)
    std::optional<std::string> shown;  // what goes on the screen
  };
  const event events[] = {
      {0, true, "line 0"},       // the first at once
      {10, true, std::nullopt},  // the rest of the second counted
      {500, true, std::nullopt},
      {999, false, std::nullopt},
      {1000, false, "CW: 2 more datagrams cut"},  // told once the second is over
      {1200, true, std::nullopt},                 // the count line was that second's line
      {2000, true, "CW: 1 more datagram cut"},    // the count goes first; this one is held
      {3000, false, "CW: 1 more datagram cut"},
      {4000, false, std::nullopt},  // nothing held: the cause is quiet again
      {4001, true, "line 4001"},
  };
  status_throttle cause(more);
  const auto origin = status_throttle::clock::time_point{};
  for (const event& e : events) {
    SCOPED_TRACE(e.at_ms);
    const auto now = origin + milliseconds(e.at_ms);
    const auto shown =
        e.offered ? cause.pass("line " + std::to_string(e.at_ms), now) : cause.due(now);
    EXPECT_EQ(shown, e.shown);
  }
  EXPECT_EQ(cause.deadline(), std::nullopt);
  EXPECT_EQ(cause.pass("x", origin + milliseconds(4500)), std::nullopt);
  EXPECT_EQ(cause.deadline(), origin + milliseconds(5001));
}

TEST(StatusThrottle, CountsTakeTheirNounInTheSingularForOne) {
  EXPECT_EQ(k2term::counted(0, "character"), "0 characters");
  EXPECT_EQ(k2term::counted(1, "character"), "1 character");
  EXPECT_EQ(k2term::counted(32, "character"), "32 characters");
}

}  // namespace
