// What the command line asks of k2term, read with getopt_long.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/listen_address.h"
#include "net/transmit_guard.h"

namespace k2term {

/// How long a network client's transmission may last when --tx-timeout is not given: three
/// minutes, past the longest transmission of the digital modes in common use (WSPR's 110.6 s;
/// FT8's is 12.6 s) and far past a tune, so that no normal use reaches it, and short enough
/// that a client stuck in transmit is cut off before the final amplifier or the band suffers
/// long.
inline constexpr std::chrono::seconds default_tx_timeout{180};

/// What the command line asks for.
struct arguments {
  /// The serial device; the built-in SERIAL_PORT when none is named.
  std::string device;
  /// Where the network port listens, when --listen was given.
  std::optional<listen_address> listen;
  /// Where the keyer port (UDP) listens, when --keyer was given.
  std::optional<listen_address> keyer;
  /// Where the byte trace goes, when --trace was given.
  std::optional<std::string> trace;
  /// --headless: no keyboard and no terminal settings; the program serves its ports until a
  /// signal ends it.
  bool headless = false;
  /// How long a network client's transmission may go on (--tx-timeout); 0 for no limit.
  std::chrono::seconds tx_timeout = default_tx_timeout;
};

/// Reads the command line. --help and --version print and end the process with status 0,
/// bad usage prints the cause and the usage on standard error and ends it with status 2,
/// all before anything else is printed.
arguments read_arguments(int argc, char** argv);

}  // namespace k2term
