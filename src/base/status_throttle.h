// Status lines that a client can cause as fast as it sends (a datagram cut, a stop of the
// keyer's text) come at most once a second for the same cause: the rest are counted, and one
// line tells how many when the second is over. The screen stays readable and nothing goes
// untold.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k2term {

/// "1 character", "2 characters": a count and its noun, with an "s" when it is not one.
std::string counted(std::uint64_t n, std::string_view noun);

/// One cause's lines, at most one a second. Not thread-safe: its owner guards it.
class status_throttle {
 public:
  using clock = std::chrono::steady_clock;
  /// The line that tells how many lines of the cause were not shown (never 0).
  using count_line = std::string (*)(std::uint64_t not_shown);

  /// The least time between two lines of the cause.
  static constexpr std::chrono::seconds interval{1};

  explicit status_throttle(count_line tell) : tell_(tell) {}

  /// line, when it may be shown now; otherwise it is counted and nothing is returned.
  std::optional<std::string> pass(std::string line, clock::time_point now);
  /// The line that tells the count, once the second after the last line shown is over and
  /// lines were held back in it.
  std::optional<std::string> due(clock::time_point now);
  /// When due() has a line to give; nullopt while none is held back.
  std::optional<clock::time_point> deadline() const;

 private:
  count_line tell_;
  std::optional<clock::time_point> shown_at_;  // the last line shown, while its second runs
  std::uint64_t held_back_ = 0;
};

}  // namespace k2term
