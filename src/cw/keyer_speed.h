// The speed the radio's keyer is to key at, as the sender of KY text keeps it: a speed set from
// outside the text (the logger's, a network client's, or the one the radio itself reports)
// is the speed, and the marks in the text count from it, each change clamped to the radio's
// range as it comes. No I/O: the sender reads the radio's reports and writes the KS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "radio/rig_link.h"

namespace k2term {

/// The keyer's speed in words per minute. Not thread-safe: the sender holds its guard.
class keyer_speed {
 public:
  /// A speed set from outside the text, clamped to 9 to 50 WPM: the marks count from it.
  void set(int wpm);
  /// Back to the speed the radio reported first.
  void reset();
  /// A mark's change (adjacent marks summed) reached its place in the text.
  void step(int wpm);
  /// A text cut short starts here: back() returns to the speed as it is now.
  void save();
  void back();
  /// The marks are dropped with the text they were in.
  void forget_marks();

  /// Looks at the radio's newest speed report (its KS reply, "020") from the line of
  /// `generation`. Returns the speed the radio keys at when that is news to the reckoning of
  /// what it holds: a new report of the radio's own speed before k2term set one on this line.
  std::optional<int> reported(const stored_reply& report, std::uint64_t generation);
  /// A KS went to the radio.
  void sent(int wpm);
  /// A new line: the radio may have been switched off and on, its speed its own again.
  void new_line();

  /// The speed wanted now, as far as known.
  std::optional<int> wanted() const;
  /// The speed to send, when the radio keys at another than the one wanted.
  std::optional<int> to_send() const;
  /// The speed the radio keys at, as far as known, the one just wanted included.
  std::optional<int> known() const { return wanted() ? wanted() : radio_; }

  /// The command that sets wpm: "KS020;".
  static std::string command(int wpm);

 private:
  std::optional<int> start_;     // the radio's own speed as first reported
  std::optional<int> explicit_;  // the last speed set from outside the text
  std::optional<int> marked_;    // the speed the marks reached since then, if any
  int unplaced_ = 0;             // marks met while no speed was known yet
  std::optional<int> saved_;     // marked_ at save()
  std::optional<int> reported_;  // the radio's own speed, as it last reported it
  std::optional<int> radio_;     // what the radio keys at: the last KS sent, or reported
  bool own_sent_ = false;        // a KS went out on this line
  std::uint64_t reports_seen_ = 0;
};

}  // namespace k2term
