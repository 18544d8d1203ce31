// k2term: runs an Elecraft K2 transceiver from a text terminal.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "commport.h"
#include "tolvar.h"

#ifndef K2TERM_VERSION
#define K2TERM_VERSION "unknown"
#endif

namespace {

void print_usage(std::ostream& out) {
  out << "Usage: k2term [DEVICE]\n"
         "       k2term --help | --version\n"
         "\n"
         "Runs an Elecraft K2 transceiver on the serial line DEVICE (default "
      << commport::default_port()
      << ")\nfrom this terminal: single keys tune, change band, mode and filter, and the\n"
         "radio's reports appear as status lines.\n"
         "\n"
      << key_help();
}

// The device named on the command line, or nullptr for the built-in one. --help,
// --version and bad usage end the process here, before anything else is printed.
const char* device_from_arguments(int argc, char** argv) {
  if (argc == 1) return nullptr;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    print_usage(std::cout);
    std::exit(0);
  }
  if (argc == 2 && arg == "--version") {
    std::cout << "k2term " K2TERM_VERSION "\n";
    std::exit(0);
  }
  if (argc > 2) {
    std::cerr << "k2term: too many arguments: give at most one device\n";
  } else if (arg.empty() || arg.front() == '-') {
    std::cerr << "k2term: unknown option '" << arg << "'\n";
  } else {
    return argv[1];
  }
  print_usage(std::cerr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const char* device = device_from_arguments(argc, argv);

  int fdd = -1;
  int status = 0;
  char cmd[30];
  pthread_t thr_k2;
  pthread_t thr_user;
  pthread_t thr_signals;
  commport K2comm;
  tolvar K2cmdr(nullptr);

  K2cmdr.print_line("");
  K2cmdr.print_line("Program Start");

  fdd = K2comm.openPort(device);
  K2comm.initPort(fdd);
  K2cmdr.print_line("Port initialized");

  K2cmdr.fd = &fdd;
  K2cmdr.port_path = device != nullptr ? device : commport::default_port();
  std::strcpy(cmd, "AI2;K22;");
  K2comm.cmdK2(cmd, fdd);
  K2cmdr.bootup();

  // Signals that end or stop the program go to a watcher that gives the terminal back
  // first. They are blocked before any other thread starts, so every thread inherits that.
  block_watched_signals();
  if (pthread_create(&thr_signals, nullptr, watch_signals_wrapper, &K2cmdr) != 0) {
    unblock_watched_signals();
    std::cerr << "k2term: cannot watch signals: Ctrl-C will leave the terminal without echo\n";
  }

  status = pthread_create(&thr_k2, nullptr, queryrig_wrapper, &K2cmdr);
  if (status != 0) K2cmdr.end_program("thr_k2 thread create FAILED = " + std::to_string(status), 1);

  K2cmdr.set_keypress();

  status = pthread_create(&thr_user, nullptr, chk4cmd_wrapper, &K2cmdr);
  if (status != 0) {
    K2cmdr.end_program("thr_user thread create FAILED = " + std::to_string(status), 1);
  }

  pthread_join(thr_k2, nullptr);
  pthread_join(thr_user, nullptr);

  // Neither loop returns, so this orderly end is not reached in practice.
  K2cmdr.reset_keypress();
  K2comm.closePort(fdd);
  K2cmdr.print_line("Port closed, Program terminated.");
  return 0;
}
