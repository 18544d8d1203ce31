// What the command line asks of k2term, read with getopt_long.
#pragma once

#include <optional>

#include "commport.h"
#include "listen_address.h"

/// What the command line asks for.
struct arguments {
  /// The serial device; the built-in SERIAL_PORT when none is named.
  const char* device = commport::default_port();
  /// Where the network port listens, when --listen was given.
  std::optional<listen_address> listen;
  /// Where the keyer port (UDP) listens, when --keyer was given.
  std::optional<listen_address> keyer;
};

/// Reads the command line. --help and --version print and end the process with status 0,
/// bad usage prints the cause and the usage on standard error and ends it with status 2,
/// all before anything else is printed.
arguments read_arguments(int argc, char** argv);
