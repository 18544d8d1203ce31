/*
 * Turns argv into an arguments value, or ends the process. read_arguments starts from the defaults
 * and lets getopt_long walk the options, storing each one as it comes; rules that span several
 * arguments wait until the walk is over. Refusals go through bad_usage, which does not return, so
 * the code after a check can rely on it. The walk moves getopt's global optind, which is not reset
 * here, so a second call would go on from where the first stopped.
 */
#include "command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "controller/key_interpreter.h"
#include "cw/cwdaemon_protocol.h"
#include "line/serial_device.h"

#ifndef K2TERM_VERSION
// Must be a string literal, because the version line joins it to its neighbours at compile time.
#define K2TERM_VERSION "unknown"
#endif

namespace k2term {

namespace {

// The stream is a parameter because the same text answers --help on standard output and follows an
// error on standard error. The default device and time limit are printed from the values the
// program uses, so the text cannot drift from them.
void print_usage(std::ostream& out) {
  out << "Usage: k2term [--listen[=[ADDRESS:]PORT]] [--keyer[=[ADDRESS:]PORT]] [--headless] "
         "[--tx-timeout=SECONDS] [--trace=FILE] [DEVICE]\n"
         "       k2term --help | --version\n"
         "\n"
         "Runs a K2 transceiver on the serial line DEVICE (default "
      << default_device()
      << ")\nfrom this terminal: single keys tune, change band, mode and filter, and the\n"
         "radio's reports appear as status lines.\n"
         "\n"
         "  --listen[=[ADDRESS:]PORT]  share the radio with loggers and digital-mode programs\n"
         "                             over the rig-control network protocol (their \"NET\n"
         "                             rigctl\" radio); default 127.0.0.1:4532, an IPv6\n"
         "                             ADDRESS in brackets\n"
         "  --keyer[=[ADDRESS:]PORT]   send CW from a contest logger through the radio's own\n"
         "                             keyer: a UDP port that speaks the cwdaemon protocol\n"
         "                             (tlf's NETKEYER); default 127.0.0.1:6789\n"
         "  --headless                 run with nobody at a terminal (as a service): no keys,\n"
         "                             the terminal left alone, the radio's settings only\n"
         "                             asked for, never set; ends on SIGTERM, SIGINT or SIGHUP.\n"
         "                             Needs --listen or --keyer\n"
         "  --tx-timeout=SECONDS       unkey the radio when a network client has kept it\n"
         "                             keyed this long; default "
      << default_tx_timeout.count()
      << ", 0 for no limit\n"
         "  --trace=FILE               append a timestamped record of every byte to and from\n"
         "                             the radio (and the network port's requests and\n"
         "                             answers) to FILE, at most 64 MiB a run\n"
         "\n"
      << key_help();
}

// Being noreturn, it lets callers go straight on to use what they have just checked, such as
// where.address.
[[noreturn]] void bad_usage(const std::string& why) {
  std::cerr << "k2term: " << why << '\n';
  print_usage(std::cerr);
  std::exit(2);
}

// A day at most: a limit is there to be reached by a client that is stuck, not by a contest.
constexpr long longest_tx_timeout = 24 * 60 * 60;

// Accepts digits only: "180" gives 180 s and "86400" is the largest value taken, while "86401",
// "90s", "-5" and an empty text are refused.
std::chrono::seconds read_tx_timeout(const char* text) {
  const std::string given = text;
  char* end = nullptr;
  errno = 0;
  // strtol leaves errno alone on success, so it is cleared beforehand; afterwards a non-zero errno
  // means the number did not fit a long. The digit test is still needed, since strtol itself takes
  // leading blanks and a sign.
  const long seconds = std::strtol(given.c_str(), &end, 10);
  if (given.empty() || given.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
      *end != '\0' || seconds > longest_tx_timeout) {
    bad_usage("--tx-timeout needs whole seconds from 0 (no limit) to " +
              std::to_string(longest_tx_timeout) + ": --tx-timeout=SECONDS");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

arguments read_arguments(int argc, char** argv) {
  // The letters are only the values getopt_long returns. The short-option string names none of
  // them, so "-h" is an unknown option.
  static const option options[] = {
      {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
      {"listen", optional_argument, nullptr, 'l'}, {"keyer", optional_argument, nullptr, 'k'},
      {"trace", required_argument, nullptr, 't'},  {"tx-timeout", required_argument, nullptr, 'T'},
      {"headless", no_argument, nullptr, 'H'},     {nullptr, 0, nullptr, 0}};
  opterr = 0;  // our own messages, in our own words
  arguments args;
  args.device = default_device();
  int asked = 0;  // --help or --version, which take nothing else
  for (;;) {
    // Noted before the call, because getopt_long moves optind on and the error messages quote the
    // argument as it was typed.
    const int previous = optind;
    // The "+" stops the walk at the first argument that is not an option and keeps argv in order.
    // Options must therefore precede the device: "k2term /dev/ttyUSB0 --headless" leaves two
    // arguments and is refused as too many.
    const int choice = getopt_long(argc, argv, "+", options, nullptr);
    if (choice == -1) break;
    if (choice == '?') {
      const std::string given = argv[previous];
      if (given.rfind("--trace", 0) == 0 && given.find('=') == std::string::npos) {
        bad_usage("--trace needs a file: --trace=FILE");
      }
      if (given.rfind("--tx-timeout", 0) == 0 && given.find('=') == std::string::npos) {
        bad_usage("--tx-timeout needs a time: --tx-timeout=SECONDS");
      }
      bad_usage("unknown option '" + given + "'");
    }
    if (choice == 'l') {
      // optarg is null for a bare --listen. A value has to be joined with "=": in "--listen 4532"
      // the 4532 is left over and taken as the device.
      listen_address_or_error where = parse_listen_address(optarg);
      if (!where.address) bad_usage(where.error);
      args.listen = where.address;
    } else if (choice == 'k') {
      listen_address_or_error where =
          parse_listen_address(optarg, "--keyer", k2term::default_keyer_port);
      if (!where.address) bad_usage(where.error);
      args.keyer = where.address;
    } else if (choice == 't') {
      if (*optarg == '\0') bad_usage("--trace needs a file: --trace=FILE");
      args.trace = optarg;
    } else if (choice == 'T') {
      args.tx_timeout = read_tx_timeout(optarg);
    } else if (choice == 'H') {
      args.headless = true;
    } else {
      // Only remembered here, so that the remaining options are still checked: "--help --bogus"
      // reports the unknown option.
      asked = choice;
    }
  }
  if (asked != 0 && argc != 2) bad_usage("--help and --version take nothing else");
  if (asked == 'h') {
    print_usage(std::cout);
    std::exit(0);
  }
  if (asked == 'V') {
    std::cout << "k2term " K2TERM_VERSION "\n";
    std::exit(0);
  }
  if (argc - optind > 1) bad_usage("too many arguments: give at most one device");
  if (args.headless && !args.listen && !args.keyer) {
    bad_usage("--headless serves nobody without --listen or --keyer: give one of them");
  }
  // With no argument left over, the default device set at the start stands.
  if (argc - optind == 1) args.device = argv[optind];
  // "-" is no device, and an empty name would open nothing that is there.
  if (args.device.empty() || args.device == "-") {
    bad_usage("not a device: '" + args.device + "'");
  }
  return args;
}

}  // namespace k2term
