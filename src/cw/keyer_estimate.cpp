/*
 * Reckons from the clock which characters handed to the radio's keyer are still unsent. The state
 * is a string of held characters and the time its first one began, or will begin. The timed calls
 * first bring both up to date through advance, which drops the characters whose Morse length has
 * passed; ends are then found by adding lengths to that start.
 */
#include "cw/keyer_estimate.h"

#include <algorithm>

#include "base/keyer_speeds.h"
#include "cw/morse_text.h"

namespace k2term {

keyer_estimate::clock::duration keyer_estimate::dot(int wpm) {
  // PARIS and its word gap are 50 dots: a dot is 1.2 s at 1 WPM.
  return std::chrono::nanoseconds(1'200'000'000LL / std::max(wpm, 1));
}

keyer_estimate::clock::duration keyer_estimate::length_of(char c) const {
  return dot(wpm_) * std::max(morse_units(c), 1);
}

void keyer_estimate::advance(clock::time_point now) {
  while (!held_.empty() && front_start_ + length_of(held_.front()) <= now) {
    front_start_ += length_of(held_.front());
    held_.erase(0, 1);
  }
  // Records when the text ended rather than when someone asked; min keeps out a start that still
  // lies ahead.
  if (held_.empty()) drained_at_ = std::max(drained_at_, std::min(front_start_, now));
}

void keyer_estimate::set_speed(int wpm, clock::time_point at) {
  if (wpm == wpm_) return;
  advance(at);
  if (!held_.empty() && front_start_ < at) {
    // The part of the character already sent stays sent; the rest takes the new speed.
    const auto done = at - front_start_;
    // Keeps the same share of the character sent: 120 ms at 20 WPM is two dots, which become 80 ms
    // at 30 WPM.
    front_start_ = at - done * wpm_ / wpm;
  }
  wpm_ = wpm;
}

void keyer_estimate::handed(std::string_view text, std::size_t command_bytes,
                            clock::time_point at) {
  advance(at);
  if (held_.empty()) {
    // The radio starts once it has read the whole command.
    front_start_ = at + line_byte_time * static_cast<long>(command_bytes);
  }
  held_ += text;
  if (held_.size() > max_held) {
    // The start moves on by each dropped character's length, so the reckoned end of the whole text
    // stays put.
    for (std::size_t drop = held_.size() - max_held; drop > 0; --drop) {
      front_start_ += length_of(held_.front());
      held_.erase(0, 1);
    }
  }
}

void keyer_estimate::take_back(std::size_t count, clock::time_point now) {
  advance(now);
  held_.erase(held_.size() - std::min(count, held_.size()));
  if (held_.empty()) drained_at_ = std::min(drained_at_, now);
}

std::size_t keyer_estimate::held(clock::time_point now) {
  advance(now);
  return held_.size();
}

keyer_estimate::clock::time_point keyer_estimate::sent_by(std::size_t count,
                                                          clock::time_point now) {
  advance(now);
  if (held_.empty()) return now;
  clock::time_point end = front_start_;
  for (std::size_t i = 0; i < std::min(count, held_.size()); ++i) end += length_of(held_[i]);
  return std::max(end, now);
}

// A radio that keys faster than reckoned sends them no sooner.
keyer_estimate::clock::duration keyer_estimate::fastest_time_for(std::size_t count) const {
  clock::duration time{};
  for (std::size_t i = 0; i < std::min(count, held_.size()); ++i) {
    time += dot(highest_wpm) * std::max(morse_units(held_[i]), 1);
  }
  return time;
}

void keyer_estimate::room_said(clock::time_point now) {
  room_level_ = std::max(room_level_, held(now));
}

keyer_estimate::clock::time_point keyer_estimate::ask_again_at(clock::time_point now) {
  using namespace std::chrono_literals;
  constexpr std::size_t most_awaited = 12;
  constexpr clock::duration shortest_wait = 20ms;
  constexpr clock::duration longest_wait = 2s;
  const std::size_t now_held = held(now);
  if (now_held == 0) return now + 100ms;
  // With room known at 20 held and 32 held now, this waits for 12 characters at the highest speed.
  if (room_level_ >= most_awaited && now_held > room_level_) {
    return now + std::max(fastest_time_for(now_held - room_level_), shortest_wait);
  }
  // Of 10 held it awaits the fifth, of 40 only the twelfth, and of one that one.
  const auto half_gone = sent_by(std::clamp<std::size_t>(now_held / 2, 1, most_awaited), now);
  return now + std::clamp<clock::duration>(half_gone - now, shortest_wait, longest_wait);
}

keyer_estimate::clock::time_point keyer_estimate::drained_by(clock::time_point now) {
  advance(now);
  // Returning the recorded end, not now, lets the margin in surely_drained_by run out between
  // calls.
  return held_.empty() ? drained_at_ : sent_by(held_.size(), now);
}

keyer_estimate::clock::time_point keyer_estimate::surely_drained_by(clock::time_point now) {
  using namespace std::chrono_literals;
  return drained_by(now) + 30ms + dot(wpm_);
}

// The speed and the room level stay, since they describe the radio and not its text.
void keyer_estimate::clear() {
  held_.clear();
  front_start_ = {};
  drained_at_ = {};
}

}  // namespace k2term
