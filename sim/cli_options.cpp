/*
 * Turns the command line into options plus an error text, and supplies the usage text. Arguments
 * are read once, left to right; the first bad one ends the pass, returning its message with the
 * options gathered so far.
 */
#include "sim/cli_options.h"

#include <charconv>

namespace k2sim {

// args must leave out the program name, since parsing starts at index 0 and would refuse it as
// unknown.
cli_parse parse_cli(std::span<const std::string_view> args) {
  cli_parse result;
  cli_options& options = result.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--fast") {
      options.fast = true;
    } else if (arg == "--spin") {
      options.spin = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--seed") {
      if (++i == args.size()) return {options, "--seed needs a number"};
      const std::string_view text = args[i];
      const auto [end, error] =
          std::from_chars(text.data(), text.data() + text.size(), options.seed);
      // For "12x" from_chars succeeds with 12 but stops at the x, so only the end check refuses
      // it; seed already holds 12 by then.
      if (error != std::errc{} || end != text.data() + text.size()) {
        return {options, "--seed needs a number, not '" + std::string(text) + "'"};
      }
    } else if (arg == "--run") {
      if (i + 1 == args.size()) return {options, "--run needs a command"};
      // Everything after --run belongs to the command: in "--run prog --fast", prog gets --fast
      // and options.fast is untouched.
      options.run_command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else {
      return {options, "unknown argument '" + std::string(arg) + "'"};
    }
  }
  return result;
}

std::string usage_text() {
  return "usage: k2sim [--fast] [--seed N] [--spin] [--run CMD [ARGS...]]\n"
         "       k2sim --help | --version\n"
         "\n"
         "Simulates a K2 transceiver on a pseudo-terminal.\n"
         "Without --run, prints the device path as the first line and serves until killed.\n"
         "With --run, runs CMD with the device path as its last argument, serves while it runs,\n"
         "and exits with its status. SIGUSR1 switches the radio back on after PS0;.\n"
         "\n"
         "  --fast      no pacing at the K2's 4800 baud line rate\n"
         "  --seed N    fixes the S meter's wandering and the simulated operator (default 1)\n"
         "  --spin      the simulated operator tunes and changes bands now and then\n";
}

}  // namespace k2sim
