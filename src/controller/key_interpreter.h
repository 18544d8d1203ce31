// The keyboard's language: which bytes make a key, and what each key asks of the radio.
// Bytes go in one at a time; what they call for comes out. No I/O, no threads, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k2term {

/// What a key asks for beyond a fixed command: the controller makes the commands from the
/// radio's state as last reported (which VFO receives, whether RIT is on, the power).
enum class key_action {
  none,
  tune_to,       ///< Enter after a typed frequency: tune the receive VFO to key_effect::hz
  rit,           ///< RIT on or off
  xit,           ///< XIT on or off
  offset_up,     ///< RIT/XIT offset 10 Hz up
  offset_down,   ///< RIT/XIT offset 10 Hz down
  offset_clear,  ///< RIT/XIT offset to 0
  split,         ///< split on (VFO A receives, VFO B transmits) or off
  swap_vfos,     ///< A/B: the other VFO in use
  copy_vfo,      ///< A=B: the other VFO to the frequency of the one in use
  power_up,      ///< power 1 W up
  power_down,    ///< power 1 W down
  preamp,        ///< preamp on or off
  attenuator,    ///< attenuator on or off
  agc,           ///< AGC fast or slow
  blanker,       ///< noise blanker to its next mode
  help,          ///< the key table and the radio's state as last reported
  cw_start,      ///< CW typing begins
  cw_end,        ///< CW typing ends
  cw_text,       ///< a character for the radio's keyer, in key_effect::text
  cw_take_back,  ///< take back the newest character not yet gone to the radio
  cw_stop,       ///< stop the CW going out
  cw_faster,     ///< keyer 2 WPM faster
  cw_slower,     ///< keyer 2 WPM slower
};

/// What one byte from the keyboard calls for. Most bytes call for nothing: the middle of a
/// key sequence, or a key with no meaning.
struct key_effect {
  /// A status line to print before the command ("Band UP"), or empty. The program's own text,
  /// or one the interpreter made, valid until its next take().
  std::string_view line = {};
  /// A whole command for the radio ("SW01;"), or empty.
  std::string_view command = {};
  /// The reverse key: its command depends on the radio's mode, see reverse_command().
  bool reverse_mode = false;
  /// F1: show the VFO frequencies.
  bool show_vfos = false;
  /// ESC x: end the program.
  bool quit = false;
  /// A key of the console's own, see key_action.
  key_action action = key_action::none;
  /// tune_to: the frequency typed, in Hz, a multiple of 10.
  std::int64_t hz = 0;
  /// cw_text: an upper-case letter, a digit, a space or punctuation the keyer sends.
  char text = 0;
  /// The typed frequency began, changed or ended: key_interpreter::entry() shows it now.
  bool entry_changed = false;
};

/// Reads the operator's keys as terminals send them: single keys, ESC and any two bytes after
/// it, and the longer sequences of terminals (F1 of the Linux console and rxvt, keys with
/// Shift or Ctrl, Page Up and Down, mouse reports), which are read to their end so that no
/// byte of them acts as a key. Owns the tuning step, the filter the keys step through, the
/// frequency being typed and whether CW typing is on.
class key_interpreter {
 public:
  /// Characters a typed frequency holds at most; more are not taken.
  static constexpr std::size_t max_entry = 12;

  /// Takes the next byte typed. White space and NUL are not keys and change nothing, except
  /// Enter for a typed frequency, and space and Enter in CW typing, where they part words.
  key_effect take(char byte);

  /// The tuning step, 1 to 4, that the next tuning key uses. It starts at 1.
  int tuning_step() const { return step_; }
  /// The filter selected last, 1 to 4. It starts at 1, the filter the start-up selects.
  int filter() const { return filter_; }
  /// The radio reports filter n (1 to 4) selected: the filter key goes on from it. Any other
  /// n changes nothing.
  void follow_filter(int n) {
    if (n >= 1 && n <= 4) filter_ = n;
  }
  /// The frequency being typed, as typed; empty when none is.
  std::string_view entry() const { return entry_; }
  /// True while CW typing is on: printable keys are text for the radio's keyer.
  bool cw_typing() const { return cw_; }
  /// Ends CW typing without its key, when it cannot go on (no sender of CW text).
  void leave_cw_typing() { cw_ = false; }

 private:
  enum class state {
    idle,         // between keys
    escape,       // after ESC
    second,       // after ESC and a byte other than x and [: one byte to come
    bracket,      // after ESC [
    parameters,   // after ESC [ and a parameter byte: up to the final byte
    console_key,  // after ESC [ [: the Linux console's function keys, one byte to come
    mouse,        // after ESC [ M: a mouse report's three bytes to come, whatever they are
  };

  key_effect plain_key(char byte);
  key_effect cw_key(char byte);
  std::optional<key_effect> entry_key(char byte);
  key_effect after_escape(char byte);
  key_effect after_second(char byte);
  key_effect after_bracket(char byte);
  key_effect in_parameters(char byte);
  key_effect arrow(char letter);
  key_effect enter();

  state state_ = state::idle;
  char second_ = 0;
  // The parameter bytes of the sequence being read. Only a short one can be a key this
  // program knows, so a longer one is read to its end without being kept.
  std::array<char, 8> parameters_{};
  std::size_t parameter_count_ = 0;
  bool parameters_overflowed_ = false;
  int mouse_left_ = 0;
  int step_ = 1;
  int filter_ = 1;
  std::string entry_;
  bool cw_ = false;
  std::string line_;  // a line of the interpreter's own making
};

/// The reverse key's command for the mode the radio reported last: CW ("3") to CW reverse,
/// RTTY ("6") to RTTY reverse, and nothing ("") in any other mode or before any report.
std::string_view reverse_command(std::string_view stored_mode);

/// A typed frequency in Hz: 500 and more is kHz, below 30 MHz, rounded to the radio's 10 Hz;
/// nullopt for 30 to 499.99, for anything outside 0.5 to 30 MHz and for text that is no
/// number (a lone ".").
std::optional<std::int64_t> typed_frequency_hz(std::string_view typed);

/// The unit a typed frequency is read in so far: "kHz", "MHz", or "" while it is neither.
std::string_view typed_unit(std::string_view typed);

/// The keys and what they do, as --help, the README and the manual page show them.
const char* key_help();

}  // namespace k2term
