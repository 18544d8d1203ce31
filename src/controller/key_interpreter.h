// The keyboard's language: which bytes make a key, and what each key asks of the radio.
// Bytes go in one at a time; what they call for comes out. No I/O, no threads, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace k2term {

/// What one byte from the keyboard calls for. Most bytes call for nothing: the middle of a
/// key sequence, or a key with no meaning. The texts are the program's own, never freed.
struct key_effect {
  /// A status line to print before the command ("Band UP"), or empty.
  std::string_view line = {};
  /// A whole command for the radio ("SW01;"), or empty.
  std::string_view command = {};
  /// The reverse key: its command depends on the radio's mode, see reverse_command().
  bool reverse_mode = false;
  /// F1: show the VFO frequencies.
  bool show_vfos = false;
  /// ESC x: end the program.
  bool quit = false;
};

/// Reads the operator's keys as terminals send them: single keys, ESC and any two bytes after
/// it, and the longer sequences of terminals (F1 of the Linux console and rxvt, keys with
/// Shift or Ctrl, mouse reports), which are read to their end so that no byte of them acts as
/// a key. Owns the tuning step and the filter the keys step through.
class key_interpreter {
 public:
  /// Takes the next byte typed. White space and NUL are not keys and change nothing.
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

 private:
  enum class state {
    idle,         // between keys
    escape,       // after ESC
    second,       // after ESC and a byte other than x and [: one byte to come
    bracket,      // after ESC [
    parameters,   // after ESC [ and a parameter byte: up to the final byte
    console_key,  // after ESC [ [: the Linux console's function keys, one byte to come
  };

  key_effect plain_key(char byte);
  key_effect after_escape(char byte);
  key_effect after_second(char byte);
  key_effect after_bracket(char byte);
  key_effect in_parameters(char byte);
  key_effect arrow(char letter);

  state state_ = state::idle;
  char second_ = 0;
  // The parameter bytes of the sequence being read. Only a short one can be a key this
  // program knows, so a longer one is read to its end without being kept.
  std::array<char, 8> parameters_{};
  std::size_t parameter_count_ = 0;
  bool parameters_overflowed_ = false;
  int step_ = 1;
  int filter_ = 1;
};

/// The reverse key's command for the mode the radio reported last: CW ("3") to CW reverse,
/// RTTY ("6") to RTTY reverse, and nothing ("") in any other mode or before any report.
std::string_view reverse_command(std::string_view stored_mode);

/// The keys and what they do, as --help, the README and the manual page show them.
const char* key_help();

}  // namespace k2term
