// What the radio's keyer still has to send of the text handed to it, worked out from the
// clock: the radio only says whether its buffer has room, never how much it holds or when it
// has finished.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace k2term {

/// The radio's CW buffer as k2term expects it to drain: each character takes its Morse length
/// at the speed the radio keys at, from the moment its command has crossed the line.
class keyer_estimate {
 public:
  using clock = std::chrono::steady_clock;

  /// Characters kept at most: past it the oldest are taken as sent, since a radio that takes
  /// this much more than it was expected to send is keying faster than reckoned.
  static constexpr std::size_t max_held = 128;

  /// The speed the radio keys at from `at`; the character being sent goes on at the new speed
  /// from where it is.
  void set_speed(int wpm, clock::time_point at);
  int speed() const { return wpm_; }

  /// `text` went to the line at `at` in a command of `command_bytes` bytes.
  void handed(std::string_view text, std::size_t command_bytes, clock::time_point at);

  /// The radio refused the last `count` characters handed to it: it never held them.
  void take_back(std::size_t count, clock::time_point now);

  /// Characters not yet sent at `now`.
  std::size_t held(clock::time_point now);
  /// When the next `count` characters will have been sent (now, when none are held).
  clock::time_point sent_by(std::size_t count, clock::time_point now);
  /// The radio said it has room for another message while it held what it holds now.
  void room_said(clock::time_point now);
  /// The radio said it is full: when to ask it again. Once it holds no more than the most it
  /// held when it said it had room, reckoned at its fastest speed so that it never runs dry:
  /// one question a chunk. Until that is known, once about half of what it holds has gone.
  clock::time_point ask_again_at(clock::time_point now);
  /// Another radio, perhaps: what it held when it had room is not known.
  void forget_room() { room_level_ = 0; }
  /// When everything handed will have been (or was) sent; long past when nothing was handed.
  clock::time_point drained_by(clock::time_point now);
  /// drained_by with a margin: the radio's own delay in starting, and a reckoning that cannot
  /// be exact. A speed change waits for it, since late only lengthens a gap and early would
  /// change the speed of the last character.
  clock::time_point surely_drained_by(clock::time_point now);

  /// The radio holds nothing (it was stopped, or the line was lost).
  void clear();

  /// How long the line takes to carry one byte: 11 bits at 4800 baud.
  static constexpr clock::duration line_byte_time =
      std::chrono::nanoseconds(11'000'000'000LL / 4800);
  /// How long one Morse dot lasts at wpm.
  static clock::duration dot(int wpm);

 private:
  clock::duration length_of(char c) const;
  clock::duration fastest_time_for(std::size_t count) const;
  void advance(clock::time_point now);

  std::string held_;
  clock::time_point front_start_{};  // when the first held character began, or begins
  clock::time_point drained_at_{};   // when the last character ended, once none is held
  int wpm_ = 20;
  std::size_t room_level_ = 0;  // the most held at an answer of room
};

}  // namespace k2term
