#include "sim/line_clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace k2sim {
namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
// One character takes bits_per_character / baud seconds: kept as a fraction for exact sums.
constexpr std::int64_t char_numerator = line_clock::bits_per_character * ns_per_second;
constexpr std::int64_t char_denominator = line_clock::baud;

}  // namespace

mono_ns monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<mono_ns>(now.tv_sec) * ns_per_second + now.tv_nsec;
}

void sleep_until(mono_ns deadline) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(deadline / ns_per_second);
  at.tv_nsec = static_cast<long>(deadline % ns_per_second);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

mono_ns line_clock::finish_of(std::int64_t index) const {
  if (!paced_) return origin_;
  return origin_ + (index + 1) * char_numerator / char_denominator;
}

void line_clock::start_burst(mono_ns now) {
  origin_ = std::max(now, line_free());
  sent_ = 0;
}

void line_clock::pause(std::int64_t gap_ns) {
  origin_ = line_free() + gap_ns;
  sent_ = 0;
}

std::size_t line_clock::due(mono_ns now, std::size_t waiting) const {
  if (now < finish_of(sent_)) return 0;
  if (!paced_) return waiting;
  // Largest n with origin + floor(n * num / den) <= now, i.e. n * num < (now - origin + 1) * den.
  const std::int64_t finished = ((now - origin_ + 1) * char_denominator - 1) / char_numerator;
  return std::min(waiting, static_cast<std::size_t>(finished - sent_));
}

}  // namespace k2sim
