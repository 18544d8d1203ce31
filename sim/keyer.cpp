#include "sim/keyer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/morse_code.h"

namespace k2sim {
namespace {

constexpr std::int64_t ns_per_dot_at_1_wpm = 1'200'000'000;

std::int64_t duration_ns(char c, int wpm) {
  return morse_units(c) * ns_per_dot_at_1_wpm / std::max(wpm, 1);
}

}  // namespace

int morse_units(char c) {
  const std::string_view code = k2term::morse_code(c);
  // A space completes the word gap: with the three after the last character, seven.
  if (code.empty()) return 4;
  int units = 0;
  for (char element : code) units += (element == '-' ? 3 : 1) + 1;
  return units + 2;  // the last element's gap grows to the three of a character gap
}

bool keyer::add(std::string_view text) {
  if (queued_.size() + text.size() > capacity) return false;
  queued_ += text;
  return true;
}

void keyer::let_time_pass(std::int64_t ns, int wpm) {
  while (!queued_.empty() && ns > 0) {
    // A KS acts at once, on the character being sent too, from where it is.
    if (into_current_ns_ == 0) {
      current_wpm_ = wpm;
    } else if (current_wpm_ != wpm) {
      current_wpm_ = 0;
    }
    const std::int64_t left = duration_ns(queued_.front(), wpm) - into_current_ns_;
    if (ns < left) {
      into_current_ns_ += ns;
      return;
    }
    ns -= left;
    into_current_ns_ = 0;
    sent_ += queued_.front();
    sent_speeds_.push_back(current_wpm_);
    queued_.erase(0, 1);
    if (sent_.size() > sent_kept) {
      const std::size_t forget = sent_.size() - sent_kept;
      sent_.erase(0, forget);
      sent_speeds_.erase(sent_speeds_.begin(), sent_speeds_.begin() + static_cast<long>(forget));
    }
  }
}

std::int64_t keyer::next_change_ns(int wpm) const {
  if (queued_.empty()) return -1;
  return std::max<std::int64_t>(0, duration_ns(queued_.front(), wpm) - into_current_ns_);
}

void keyer::clear() {
  queued_.clear();
  into_current_ns_ = 0;
}

}  // namespace k2sim
