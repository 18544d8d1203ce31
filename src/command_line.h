// What the command line asks of k2term, read with getopt_long.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/listen_address.h"
#include "net/transmit_guard.h"

namespace k2term {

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
  /// How long a network client's transmission may go on (--tx-timeout); 0 for no limit.
  std::chrono::seconds tx_timeout = transmit_guard::default_limit;
};

/// Reads the command line. --help and --version print and end the process with status 0,
/// bad usage prints the cause and the usage on standard error and ends it with status 2,
/// all before anything else is printed.
arguments read_arguments(int argc, char** argv);

}  // namespace k2term
