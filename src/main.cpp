// k2term: runs a K2 transceiver from a text terminal.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "command_line.h"
#include "commport.h"
#include "controller_link.h"
#include "cw/keyer_port.h"
#include "cw/morse_sender.h"
#include "listen_address.h"
#include "rigctl_server.h"
#include "serial_line.h"
#include "signals.h"
#include "tolvar.h"

namespace {

// Status when the network port cannot listen where asked.
constexpr int cannot_listen = 3;

// The network port listens before anything goes to the radio, so a port in use ends the
// program with the radio untouched. It answers no client until start().
void listen_for_clients(rigctl_server& port, const listen_address& where) {
  if (const std::string why = port.listen_on(where); !why.empty()) {
    std::cerr << "k2term: " << why << '\n';
    std::exit(cannot_listen);
  }
  if (!where.loopback) {
    std::cerr << "k2term: warning: the rig-control protocol has no password: anyone who can "
                 "reach this address can tune and key the radio\n";
  }
}

// CW from a logger (--keyer): the keyer port is bound before anything goes to the radio, as
// the network port is, and serves once the radio has had its start-up commands.
void open_keyer_port(k2term::keyer_port& port, const listen_address& where) {
  if (const std::string why = port.listen_on(where); !why.empty()) {
    std::cerr << "k2term: " << why << '\n';
    std::exit(cannot_listen);
  }
  if (!where.loopback) {
    std::cerr << "k2term: warning: the keyer port has no password: anyone who can reach this "
                 "address can key the transmitter\n";
  }
}

void start_keyer(k2term::morse_sender& morse, k2term::keyer_port& port) {
  for (const std::string& why : {morse.start(), port.start()}) {
    if (!why.empty()) std::cerr << "k2term: " << why << '\n';
  }
}

// A descriptor 0, 1 or 2 that the parent left closed would be handed to the first file
// opened, and the radio's line would become the keyboard or the place error texts go.
void keep_standard_descriptors_open() {
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    if (::fcntl(std_fd, F_GETFD) != -1) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != std_fd) {
      ::dup2(null_fd, std_fd);
      ::close(null_fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  keep_standard_descriptors_open();
  const arguments args = read_arguments(argc, argv);

  int fdd = -1;
  int status = 0;
  char cmd[30];
  pthread_t thr_k2;
  pthread_t thr_user;
  pthread_t thr_signals;
  commport K2comm;
  tolvar K2cmdr(nullptr);
  serial_line K2line(fdd, args.device);
  controller_link link(K2cmdr.store, K2line);
  rigctl_server network_port(link);
  // CW from a logger: the one sender of CW text and the keyer port that feeds it.
  const k2term::morse_sender::status_line show = [&K2cmdr](std::string_view line) {
    K2cmdr.print_line(std::string(line));
  };
  k2term::morse_sender morse(link, show);
  k2term::keyer_port keyer(morse, show);

  // Signals that end or stop the program go to a watcher that gives the terminal and the
  // device back first. They are blocked before any other thread starts, so every thread
  // inherits that.
  block_watched_signals();
  if (args.listen) listen_for_clients(network_port, *args.listen);
  if (args.keyer) open_keyer_port(keyer, *args.keyer);

  K2cmdr.print_line("");
  K2cmdr.print_line("Program Start");

  fdd = K2comm.openPort(args.device);
  K2comm.initPort(fdd);
  K2cmdr.print_line("Port initialized");

  K2cmdr.fd = &fdd;
  K2cmdr.line = &K2line;
  first_command.copy(cmd, sizeof cmd - 1);
  cmd[first_command.size()] = '\0';
  K2comm.cmdK2(cmd, fdd);
  K2cmdr.bootup();

  if (pthread_create(&thr_signals, nullptr, watch_signals_wrapper, &K2cmdr) != 0) {
    unblock_watched_signals();
    std::cerr << "k2term: cannot watch signals: Ctrl-C will leave the terminal without echo\n";
  }
  if (args.listen) {
    if (const std::string why = network_port.start(); !why.empty()) {
      std::cerr << "k2term: " << why << '\n';
    }
  }
  if (args.keyer) start_keyer(morse, keyer);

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
  network_port.stop();
  keyer.stop();
  morse.stop();
  K2cmdr.reset_keypress();
  K2line.release();
  K2comm.closePort(fdd);
  K2cmdr.print_line("Port closed, Program terminated.");
  return 0;
}
