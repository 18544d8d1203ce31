#include "cw/keyer_speed.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/keyer_speeds.h"

namespace k2term {

namespace {

int clamped(int wpm) {
  return std::clamp(wpm, lowest_wpm, highest_wpm);
}

}  // namespace

void keyer_speed::set(int wpm) {
  explicit_ = clamped(wpm);
  forget_marks();
}

void keyer_speed::reset() {
  explicit_ = start_;
  forget_marks();
}

// Each change is clamped as it comes: marks past the range are not owed later. Marks met
// before any speed is known count from the first one the radio reports.
void keyer_speed::step(int wpm) {
  if (const auto from = wanted()) {
    marked_ = clamped(*from + wpm);
  } else {
    unplaced_ += wpm;
  }
}

void keyer_speed::save() {
  saved_ = marked_;
}

void keyer_speed::back() {
  marked_ = saved_;
}

void keyer_speed::forget_marks() {
  marked_.reset();
  saved_.reset();
  unplaced_ = 0;
}

std::optional<int> keyer_speed::reported(const stored_reply& report, std::uint64_t generation) {
  if (report.count <= reports_seen_) return std::nullopt;
  reports_seen_ = report.count;
  if (report.generation != generation) return std::nullopt;
  int wpm = 0;
  const char* end = report.data.data() + report.data.size();
  const auto [stop, error] = std::from_chars(report.data.data(), end, wpm);
  if (error != std::errc{} || stop != end) return std::nullopt;
  if (!start_) start_ = wpm;
  // A radio that reports the speed it was just set to has not been given another: only
  // another speed is the radio's own, and one the operator set there is the speed the marks
  // count from when no other was set.
  if (!own_sent_ || wpm != radio_) {
    if (reported_ && wpm != reported_ && !explicit_) forget_marks();
    reported_ = wpm;
    if (unplaced_ != 0 && !marked_) marked_ = clamped(*wanted() + std::exchange(unplaced_, 0));
  }
  if (own_sent_) return std::nullopt;
  radio_ = wpm;
  return wpm;
}

void keyer_speed::sent(int wpm) {
  radio_ = wpm;
  own_sent_ = true;
}

void keyer_speed::new_line() {
  radio_.reset();
  reported_.reset();
  own_sent_ = false;
}

std::optional<int> keyer_speed::wanted() const {
  if (marked_) return marked_;
  return explicit_ ? explicit_ : reported_;
}

std::optional<int> keyer_speed::to_send() const {
  const auto speed = wanted();
  if (!speed || speed == radio_) return std::nullopt;
  return speed;
}

std::string keyer_speed::command(int wpm) {
  char digits[4];
  digits[0] = static_cast<char>('0' + wpm / 100 % 10);
  digits[1] = static_cast<char>('0' + wpm / 10 % 10);
  digits[2] = static_cast<char>('0' + wpm % 10);
  digits[3] = '\0';
  return std::string("KS") + digits + ";";
}

}  // namespace k2term
