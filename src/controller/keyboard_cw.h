// CW typed at the operator's own keyboard. What is typed waits here until the program's one
// sender of KY text can take more, and goes to it a little at a time, so that what has not yet
// gone to the radio can still be taken back; the line being typed is the console's prompt.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace k2term {

class console;
class morse_sender;

/// The keyboard's CW. Every call may come from any thread; the sender calls back on its own.
class keyboard_cw {
 public:
  /// Characters typed ahead at most, as many as the sender itself keeps; more are not taken.
  static constexpr std::size_t max_waiting = 1024;
  /// Characters of what has gone, and of what waits, that the prompt shows at most.
  static constexpr std::size_t shown = 30;
  /// Characters of a word typed outside CW that its status line shows at most.
  static constexpr std::size_t max_untold = 40;
  /// The name the sender's status lines give the keyboard.
  static constexpr std::string_view from = "keyboard";

  /// sender and screen outlive this. running: the sender's thread has been started (for the
  /// keyer port or the network port); otherwise the first begin() starts it, so that nothing
  /// goes to the radio for CW until CW typing is used.
  keyboard_cw(morse_sender& sender, console& screen, bool running);
  keyboard_cw(const keyboard_cw&) = delete;
  keyboard_cw& operator=(const keyboard_cw&) = delete;

  /// CW typing begins: the sender starts if it is not running, and the prompt shows. Returns
  /// why the sender cannot start, or "".
  std::string begin();
  /// CW typing ends and the prompt goes. What was typed ahead still goes out. Returns a
  /// status line for a word typed outside CW and not yet told, or "".
  std::string end();

  /// A character for the keyer (upper case, one the keyer sends, or a space). other_mode is
  /// the name of the radio's mode when it reports one other than CW: the character is then
  /// not sent, and each word so typed is told in a status line, which this returns ("" when
  /// there is none).
  std::string type(char c, std::string_view other_mode);
  /// Takes back the newest character not yet handed to the radio; false when there is none.
  bool take_back();
  /// Drops what waits here and stops what the sender sends or the radio keys. Returns the
  /// status line to print, or "" when the sender has printed its own.
  std::string stop();
  /// The keyer step WPM faster (slower when negative) from its speed as known, or from
  /// reported_wpm (the radio's report) when the sender knows none. Returns the status line.
  std::string change_speed(int step, std::optional<int> reported_wpm);
  /// The speed the sender keys at, as far as known.
  std::optional<int> speed() const;

 private:
  void hand_on();
  void show_locked();
  std::string untold_line_locked();

  morse_sender& sender_;
  console& screen_;

  mutable std::mutex guard_;  // everything below
  bool running_;
  bool active_ = false;      // CW typing is on: the prompt is this one's
  bool on_its_way_ = false;  // a piece has gone to the sender and its done call has not come
  bool full_told_ = false;   // the operator knows typing past max_waiting is not taken
  std::string waiting_;      // typed, not yet handed to the sender
  std::string sent_;         // the end of what was handed to it
  std::string untold_;       // a word typed outside CW, not sent and not yet told
  std::string untold_mode_;  // the mode it was typed in
};

}  // namespace k2term
