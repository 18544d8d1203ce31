// A command of the rig-control protocol as one row: its names, its arguments, what kind of
// thing it does and the functions that do it. The parser finds a request's row and reads its
// arguments with the row's reader; the session runs the row's handler against the radio. A
// new command is a row in one of the tables and the functions the row names, in the file of
// its kind.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "net/rigctl_protocol.h"

namespace k2term {

class rigctl_job;
struct rigctl_step;

namespace rigctl {

/// What a command does.
enum class kind {
  local,  ///< answered from what k2term knows, without the radio and whether the line is up
  read,   ///< answered from the radio's reports, asking the radio for what is not current
  set,    ///< changes the radio, and answers the radio's verdict
};

/// How a command's arguments are read from the line.
namespace takes {
/// A client in VFO mode names a VFO before the arguments.
inline constexpr unsigned vfo = 1;
/// The one argument is the rest of the line, spaces and all (the VFO a client in VFO mode
/// names first left out of it).
inline constexpr unsigned line = 2;
}  // namespace takes

/// Reads a request's arguments (as many as the row says) into it: status::ok, or
/// status::invalid_argument for arguments that do not fit the command, or
/// status::not_available for a valid request that names what k2term does not offer.
using argument_reader = int (*)(request& req, std::span<const std::string_view> arguments);

/// The answer to a local command.
using local_answer = std::string (*)(const request& req);

/// One turn of a read or a set against the radio: see rigctl_job.
using radio_handler = rigctl_step (*)(rigctl_job& job);

/// One command.
struct command_row {
  /// The short form ("f"), or 0 for a command known by its long name only.
  char letter;
  /// The long name, without the backslash a request puts before it.
  std::string_view name;
  command what;
  kind how;
  /// Arguments after the command word (and after a VFO the client may name first).
  std::size_t arguments;
  /// A combination of the takes flags.
  unsigned flags;
  /// Null for a command with nothing to read beyond the count of its arguments.
  argument_reader read;
  /// For kind::local.
  local_answer answer;
  /// For kind::read and kind::set.
  radio_handler handler;
};

/// The commands answered without the radio (rigctl_protocol.cpp).
std::span<const command_row> local_commands();
/// The reads (rigctl_reads.cpp).
std::span<const command_row> read_commands();
/// The sets (rigctl_sets.cpp).
std::span<const command_row> set_commands();

/// The row of a request's command word: a short form ("f") or a backslash and a long name
/// ("\get_freq"); null for a word that is neither.
const command_row* find_command(std::string_view word);

}  // namespace rigctl
}  // namespace k2term
