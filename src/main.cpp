// k2term: runs a K2 transceiver from a text terminal.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "base/signal_stack.h"
#include "command_line.h"
#include "controller/console.h"
#include "controller/controller.h"
#include "controller/controller_link.h"
#include "controller/signals.h"
#include "controller/terminal_mode.h"
#include "controller/ways_out.h"
#include "cw/keyer_port.h"
#include "cw/morse_sender.h"
#include "line/byte_trace.h"
#include "line/serial_device.h"
#include "line/serial_line.h"
#include "net/rigctl_server.h"
#include "service/service_notice.h"
#include "service/station_status.h"

namespace {

using namespace k2term;

// Statuses of the start-up's own failures, beside 0 (quit), 1 (a thread), 2 (usage) and 255
// (the device).
constexpr int cannot_listen = 3;
constexpr int cannot_trace = 4;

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

// A trace that stops taking records while the program runs is told once, on the screen and on
// standard error.
void open_trace(byte_trace& trace, const std::optional<std::string>& path, controller& radio) {
  if (!path) return;
  trace.on_failure([&radio](std::string_view why) {
    radio.print_line(why);
    std::cerr << "k2term: " + std::string(why) + '\n';
  });
  if (const std::string why = trace.open(*path); !why.empty()) {
    std::cerr << "k2term: " << why << '\n';
    std::exit(cannot_trace);
  }
}

// Both ports are bound before anything goes to the radio, so a port in use ends the program
// with the radio untouched; neither answers anyone until it is started. `lets` says what anyone
// who reaches the port can do, for an address that is not the computer's own.
template <typename Port>
void bind_port(Port& port, const std::optional<listen_address>& where, const char* name,
               const char* lets) {
  if (!where) return;
  if (const std::string why = port.listen_on(*where); !why.empty()) {
    std::cerr << "k2term: " << why << '\n';
    std::exit(cannot_listen);
  }
  if (!where->loopback) {
    std::cerr << "k2term: warning: " << name
              << " has no password: anyone who can reach this address can " << lets << '\n';
  }
}

// A part that could not start is told of; the rest of the program goes on without it.
void tell_if_not_started(const std::string& why) {
  if (!why.empty()) std::cerr << "k2term: " << why << '\n';
}

// Opens the radio's line and greets it. A device that cannot be opened ends the program with
// nothing sent to it; one that opens but cannot be set up is told, and tried again by the
// receive loop as a line that went away.
void open_line(serial_line& line, controller& radio, ways_out& exits) {
  const serial_line::opening opened = line.open();
  if (opened.outcome == serial_line::opening::cannot_open) {
    radio.print_line("Unable to open the serial port");
    std::cerr << "k2term: " << open_failure_text(line.path(), opened.error) << '\n';
    exits.end_program("exit ...", 255);
  }
  if (opened.outcome == serial_line::opening::not_set_up) {
    radio.print_line("Serial port not set up");
    std::cerr << "k2term: " << setup_failure_text(line.path(), opened.error) << '\n';
    return;
  }
  radio.print_line("Port initialized");
  const serial_line::outcome greeted = line.greet();
  if (greeted.result == serial_line::sent::stalled) {
    radio.print_line("Serial port stalled: " + std::string(greeted.text) + " not sent");
  }
}

template <typename body_type>
int start_thread(pthread_t& thread, body_type* body) {
  const auto run = [](void* b) -> void* {
    const alternate_signal_stack crash_stack;
    (*static_cast<body_type*>(b))();
    return nullptr;
  };
  return pthread_create(&thread, nullptr, run, body);
}

}  // namespace

int main(int argc, char** argv) {
  const alternate_signal_stack crash_stack;
  keep_standard_descriptors_open();
  const arguments args = read_arguments(argc, argv);

  // Under systemd: ready, the station's status, and the watchdog's heartbeats. Without a
  // service manager all of it does nothing.
  service_notice notice;
  station_status station(notice);
  byte_trace trace;
  byte_trace* const traced = args.trace ? &trace : nullptr;
  console screen;
  terminal_mode terminal;
  // With nobody at the keys the radio is only asked what it has, never set: a service that
  // systemd restarts at night must not retune it or change its power.
  serial_line line(args.device, args.headless ? quiet_greeting() : greeting(), traced);
  controller radio(line, screen, terminal);
  ways_out exits(screen, terminal, line, traced);
  controller_link link(radio, line, traced);
  // CW from a logger or a network client: the one sender of CW text, the keyer port that
  // feeds it, and the network port, which feeds it too.
  const morse_sender::status_line show = [&radio](std::string_view text) {
    radio.print_line(text);
  };
  morse_sender morse(link, show);
  keyer_port keyer(morse, show);
  service_notice::heartbeat clients_beat = notice.watch("clients");
  rigctl_server network_port(link, nullptr,
                             {.tx_timeout = args.tx_timeout,
                              .morse = &morse,
                              .on_turn = [&clients_beat] { clients_beat.beat(); },
                              .turn_period = notice.heartbeat_period()});
  if (!args.listen) clients_beat = {};
  // A reader of standard output gone ends the program as SIGPIPE would; the console finds it in
  // the middle of a write, so it only asks, and the watcher decides. A service goes on serving
  // without its log.
  if (!args.headless) screen.on_reader_gone([&exits] { exits.ask_to_end_by(SIGPIPE); });
  // A stop unkeys the radio for its holders; the CW sender's text would key it again.
  exits.on_stop_unkeyed([&morse] { morse.abort(); });
  exits.on_end([&notice] { notice.stopping(); });
  link.on_station_change([&station](std::size_t clients, std::string_view holder) {
    station.clients(clients);
    station.transmitter(std::string(holder));
  });
  // Ready once the line is open and every port serves: at the start, or when a line that could
  // not be set up at the start has come up.
  std::atomic<bool> serving{false};
  radio.on_condition([&](radio_state now) {
    station.radio(now);
    if (now != radio_state::lost && serving.load()) notice.ready();
  });
  service_notice::heartbeat radio_beat = notice.watch("radio");
  radio.on_turn([&radio_beat] { radio_beat.beat(); }, notice.heartbeat_period());
  if (args.headless) radio.serve_without_keys();

  // Signals that end or stop the program go to a watcher that gives the terminal and the
  // device back first. They are blocked before any other thread starts, so every thread
  // inherits that.
  block_watched_signals();
  tell_if_not_started(notice.start());
  open_trace(trace, args.trace, radio);
  bind_port(network_port, args.listen, "the rig-control protocol", "tune and key the radio");
  bind_port(keyer, args.keyer, "the keyer port", "key the transmitter");

  radio.print_line("");
  radio.print_line("Program Start");
  open_line(line, radio, exits);

  auto watch = [&exits] { exits.watch_signals(); };
  pthread_t watcher;
  if (start_thread(watcher, &watch) != 0) {
    unblock_watched_signals();
    std::cerr << "k2term: cannot watch signals: Ctrl-C will leave the terminal without echo\n";
  }
  exits.install_crash_handlers();
  // The sender of CW text first: both ports hand it text from their first client on. Without
  // them, CW typing starts it when it is first used.
  if (args.listen || args.keyer) tell_if_not_started(morse.start());
  radio.use_morse_sender(morse, args.listen || args.keyer);
  if (args.listen) tell_if_not_started(network_port.start());
  if (args.keyer) tell_if_not_started(keyer.start());
  serving.store(true);
  if (line.up()) notice.ready();

  auto receive = [&radio] { radio.receive_loop(); };
  pthread_t receive_thread;
  if (const int status = start_thread(receive_thread, &receive); status != 0) {
    exits.end_program("thr_k2 thread create FAILED = " + std::to_string(status), 1);
  }

  // With nobody at the keys the terminal is left alone and standard input is not read: the
  // program serves until a signal ends it.
  if (args.headless) {
    pthread_join(receive_thread, nullptr);
    return 0;
  }

  terminal.enter_key_mode();

  auto keyboard = [&radio, &exits] { radio.keyboard_loop(exits); };
  pthread_t keyboard_thread;
  if (const int status = start_thread(keyboard_thread, &keyboard); status != 0) {
    exits.end_program("thr_user thread create FAILED = " + std::to_string(status), 1);
  }

  // Neither loop returns: the program ends only by one of its ways out.
  pthread_join(keyboard_thread, nullptr);
  return 0;
}
