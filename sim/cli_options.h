#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k2sim {

/// What the k2sim command line asks for.
struct cli_options {
  bool fast = false;       ///< no line pacing
  bool spin = false;       ///< simulated operator touches the radio now and then
  bool help = false;       ///< print usage and exit
  bool version = false;    ///< print the version and exit
  std::uint64_t seed = 1;  ///< fixes the S meter and the operator's touches
  std::vector<std::string>
      run_command;  ///< program and arguments to run; empty: serve until killed
};

/// The outcome of reading a command line: options, or why it is bad usage.
struct cli_parse {
  cli_options options;  ///< valid when error is empty
  std::string error;    ///< what was wrong, for the message before the usage
};

/// Reads k2sim's arguments (without the program name). Everything after "--run CMD" belongs to CMD.
cli_parse parse_cli(std::span<const std::string_view> args);

/// The usage text.
std::string usage_text();

}  // namespace k2sim
