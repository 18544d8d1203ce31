#include "base/status_throttle.h"

#include <utility>

namespace k2term {

std::string counted(std::uint64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::optional<std::string> status_throttle::pass(std::string line, clock::time_point now) {
  if (const auto told = due(now)) {
    // The count of the second before comes first, and this one waits for the next second.
    ++held_back_;
    return told;
  }
  if (shown_at_ && now < *shown_at_ + interval) {
    ++held_back_;
    return std::nullopt;
  }
  shown_at_ = now;
  return line;
}

std::optional<std::string> status_throttle::due(clock::time_point now) {
  if (!shown_at_ || now < *shown_at_ + interval) return std::nullopt;
  if (held_back_ == 0) {
    shown_at_.reset();
    return std::nullopt;
  }
  // The count line takes the place of a line: the next second counts from it.
  shown_at_ = now;
  return tell_(std::exchange(held_back_, 0));
}

std::optional<status_throttle::clock::time_point> status_throttle::deadline() const {
  if (!shown_at_ || held_back_ == 0) return std::nullopt;
  return *shown_at_ + interval;
}

}  // namespace k2term
