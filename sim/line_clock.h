#pragma once

#include <cstddef>
#include <cstdint>

namespace k2sim {

/// A point on CLOCK_MONOTONIC, in nanoseconds.
using mono_ns = std::int64_t;

/// The current CLOCK_MONOTONIC time.
mono_ns monotonic_now();

/// Sleeps until `deadline` on CLOCK_MONOTONIC (absolute, so oversleeping never accumulates).
void sleep_until(mono_ns deadline);

/// When each byte leaves the radio on a 4800 baud 8N2 line. Byte k of a burst is due at the
/// burst's start plus (k + 1) character times, computed from the start each time rather than
/// added up, so late wake-ups are caught up and rounding never drifts.
class line_clock {
 public:
  /// Line rate in bits per second.
  static constexpr std::int64_t baud = 4800;
  /// Start bit, eight data bits, two stop bits.
  static constexpr std::int64_t bits_per_character = 11;

  /// A paced clock keeps line time; an unpaced one lets every byte go at once (gaps still apply).
  explicit line_clock(bool paced) : paced_(paced) {}

  /// Output resumes after the line was idle or stalled: the next byte starts its frame at `now`,
  /// or when the previous one finishes if that is later.
  void start_burst(mono_ns now);
  /// Keeps the line silent for `gap_ns` after the last byte sent (or the burst start).
  void pause(std::int64_t gap_ns);
  /// When the next byte has fully left the radio and may be handed to the controller.
  mono_ns next_deadline() const { return finish_of(sent_); }
  /// How many of `waiting` bytes are due by `now`.
  std::size_t due(mono_ns now, std::size_t waiting) const;
  /// Records `count` bytes as sent.
  void sent(std::size_t count) { sent_ += static_cast<std::int64_t>(count); }

 private:
  mono_ns finish_of(std::int64_t index) const;
  mono_ns line_free() const { return sent_ == 0 ? origin_ : finish_of(sent_ - 1); }

  bool paced_;
  mono_ns origin_ = 0;
  std::int64_t sent_ = 0;
};

}  // namespace k2sim
