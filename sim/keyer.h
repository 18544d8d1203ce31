#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace k2sim {

/// The radio's CW text buffer: KY text waits here and leaves one character at a time at the keyer
/// speed, each character taking its Morse length (a dot is 1.2 s / WPM; a dash three dots; a dot
/// between elements, three between characters, seven between words). Time only moves when told.
class keyer {
 public:
  /// Characters the buffer holds, the one being sent included.
  static constexpr std::size_t capacity = 48;
  /// The most text one KY command carries.
  static constexpr std::size_t message_length = 24;
  /// How much sent text is kept for showing; older text is forgotten.
  static constexpr std::size_t sent_kept = 1024;

  /// True while another whole KY message fits: the radio answers KY0 then, KY1 otherwise.
  bool has_room() const { return queued_.size() + message_length <= capacity; }
  /// Adds `text` to the buffer; false, and nothing added, when it does not all fit.
  bool add(std::string_view text);
  /// Lets `ns` pass at `wpm` words per minute, finishing the characters whose time is up.
  void let_time_pass(std::int64_t ns, int wpm);
  /// Time until the character being sent is finished, or -1 when the buffer is empty.
  std::int64_t next_change_ns(int wpm) const;
  /// Drops the buffer, as when the radio is switched off.
  void clear();

  /// Text waiting or being sent, oldest first.
  const std::string& queued() const { return queued_; }
  /// Text already sent, oldest first (the last sent_kept characters).
  const std::string& sent() const { return sent_; }
  /// The speed each character of sent() was sent at, in WPM; 0 for one whose speed changed
  /// while it was being sent.
  const std::vector<int>& sent_speeds() const { return sent_speeds_; }

 private:
  std::string queued_;
  std::string sent_;
  std::vector<int> sent_speeds_;
  std::int64_t into_current_ns_ = 0;  ///< how long the first queued character has been sending
  int current_wpm_ = 0;               ///< its speed so far; 0 when it changed meanwhile
};

/// Length of `c` in Morse dot units, the gap after it included; unknown characters count as a
/// word space, as the keyer sends nothing for them.
int morse_units(char c);

}  // namespace k2sim
