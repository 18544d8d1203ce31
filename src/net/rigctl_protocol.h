// The rig-control library's network protocol as text in and text out: one request line
// becomes a request, and answers are formatted the way that library's clients read them.
// Nothing here touches a socket or the radio, so tests and the fuzzer drive it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/white_space.h"

namespace k2term::rigctl {

struct command_row;

/// What a request asks for, by the library's long names. What each one does is its row
/// (rigctl_command.h); the name here is how the session and the tests tell requests apart.
enum class command {
  chk_vfo,
  dump_state,
  get_powerstat,
  get_lock_mode,
  get_freq,
  set_freq,
  get_mode,
  set_mode,
  get_vfo,
  set_vfo,
  get_split_vfo,
  set_split_vfo,
  get_split_freq,
  set_split_freq,
  get_split_mode,
  set_split_mode,
  get_ptt,
  set_ptt,
  get_rit,
  set_rit,
  get_xit,
  set_xit,
  get_level,
  set_level,
  send_morse,
  stop_morse,
  quit,
  /// Not a command k2term knows; it is answered not_available.
  unknown,
};

/// The VFOs a request may name. current is the one the radio receives on; transmit the one
/// it transmits on (the same one unless split is on).
enum class vfo { a, b, current, transmit };

/// The levels k2term serves; other is any other name, answered not_available.
enum class level { strength, rfpower, keyspd, preamp, att, other };

/// The codes of the RPRT lines k2term answers.
namespace status {
/// Done: a read answered, or a set the radio has carried out.
inline constexpr int ok = 0;
/// An argument is missing, extra, does not parse, or lies outside what the state block
/// advertises; nothing went to the radio.
inline constexpr int invalid_argument = -1;
/// The radio did not answer within the wait.
inline constexpr int timeout = -5;
/// The serial line is lost or stalled: the command did not reach the radio, or its answer
/// could not come back.
inline constexpr int io_error = -6;
/// The radio's stored reply does not read as what it should be.
inline constexpr int protocol_error = -8;
/// The radio answered that it did not carry the command out (it refuses sets while it
/// transmits, and values it cannot take).
inline constexpr int rejected = -9;
/// A command, level or feature that k2term or the radio does not offer.
inline constexpr int not_available = -11;
}  // namespace status

/// One parsed request line.
struct request {
  command what = command::unknown;
  /// 0 for the plain answer form; otherwise the character between the lines of an extended
  /// answer: '\n' for a "+" request, or the ';', '|' or ',' that began it.
  char separator = 0;
  /// False when the arguments do not fit the command: the answer is invalid_argument.
  bool valid = true;
  /// False when a valid request names what k2term does not offer (a level it does not
  /// serve): the answer is not_available.
  bool offered = true;
  /// The command's row; null for an unknown command.
  const command_row* row = nullptr;
  /// The long name, as the extended answer's first line repeats it.
  std::string name;
  /// The arguments as sent, joined by single spaces, for the extended answer's first line;
  /// at most max_echo characters of them.
  std::string arguments;

  /// The VFO a client in VFO mode names before the arguments ("f VFOB", "F VFOA 7000000");
  /// current when it names none.
  vfo target = vfo::current;
  /// set_freq and set_split_freq: the frequency in Hz.
  std::int64_t hz = 0;
  /// set_mode and set_split_mode: the radio's mode digit (1 LSB, 2 USB, 3 CW, 6 RTTY,
  /// 7 CW reverse, 9 RTTY reverse).
  int mode = 0;
  /// set_mode and set_split_mode: -1 keeps the filter, 0 asks for the mode's normal one,
  /// else a width in Hz.
  int passband = -1;
  /// set_vfo: the VFO; set_split_vfo: the transmit VFO.
  vfo which = vfo::a;
  /// set_split_vfo: split on.
  bool split = false;
  /// set_ptt: transmit.
  bool transmit = false;
  /// set_rit and set_xit: the offset in Hz, a multiple of 10 (the radio's step); 0 turns
  /// RIT or XIT off.
  int offset = 0;
  /// get_level and set_level: which level.
  level what_level = level::other;
  /// set_level: the value, 0 to 1 for RFPOWER, 9 to 50 (words per minute) for KEYSPD, 0 or
  /// the gain or loss in dB the state block advertises for PREAMP and ATT.
  double value = 0;
  /// send_morse: the text, the rest of the line as sent (spaces inside it kept).
  std::string text;
};

/// Most characters of the arguments an extended answer repeats. A request's arguments are
/// at most a frequency, a mode and a width; anything longer is an invalid request whose
/// echo, left whole, would make its answer as long as the line.
inline constexpr std::size_t max_echo = 64;

/// True for a line with nothing but white space: it is not a request and gets no answer.
using k2term::is_blank;

/// Parses one request line, without its line ending.
request parse_request(std::string_view line);

/// One value of a read's answer: the label of the extended form (empty for none) and its text.
struct answer_value {
  std::string_view label;
  std::string text;
};

/// The answer to a read that succeeded, in the request's form.
std::string format_values(const request& req, const std::vector<answer_value>& values);

/// The answer of a set, or of any request that failed, in the request's form: "RPRT code".
std::string format_status(const request& req, int code);

/// The answer to any request that needs nothing from the radio (a local command's, an unknown
/// command's, an invalid or not offered request's); nullopt for the others.
std::optional<std::string> answer_without_radio(const request& req);

}  // namespace k2term::rigctl
