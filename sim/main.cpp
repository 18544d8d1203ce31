/*
 * Turns the command line into a running simulator that serves either a child program or whoever
 * opens the printed device path. Signal handlers reach the server through one atomic pointer, set
 * once the server exists and cleared before it is destroyed, so a signal outside that span does
 * nothing. Bad usage exits with 2 and an exception with 1.
 */
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "sim/cli_options.h"
#include "sim/run_child.h"
#include "sim/server.h"

namespace {

std::atomic<k2sim::server*> serving{nullptr};

extern "C" void stop_serving(int) {
  if (k2sim::server* srv = serving.load()) srv->request_stop();
}

// The power switch of a radio that PS0 or a test switched off.
extern "C" void switch_power_on(int) {
  if (k2sim::server* srv = serving.load()) srv->request_power_on();
}

void power_on_by_signal() {
  struct sigaction action {};
  action.sa_handler = switch_power_on;
  // Lets system calls that can be restarted carry on after the power switch signal. The stop
  // handler leaves this flag out, so a blocking call it interrupts can return with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
}

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = stop_serving;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const k2sim::cli_parse parsed = k2sim::parse_cli(args);
  if (!parsed.error.empty()) {
    std::cerr << "k2sim: " << parsed.error << "\n" << k2sim::usage_text();
    return 2;
  }
  const k2sim::cli_options& options = parsed.options;
  if (options.help) {
    std::cout << k2sim::usage_text();
    return 0;
  }
  if (options.version) {
    std::cout << "k2sim " << K2TERM_VERSION << "\n";
    return 0;
  }
  try {
    k2sim::server srv({options.fast, options.seed, options.spin});
    const std::string device = srv.slave_path();
    serving.store(&srv);
    // Declared after the server, so the handlers forget it before it goes, however that happens.
    const struct forget_server {
      ~forget_server() { serving.store(nullptr); }
    } forget;
    power_on_by_signal();
    if (!options.run_command.empty()) {
      return k2sim::run_child_while_serving(options.run_command, device, srv);
    }
    // Installed before the path is printed, so a script that reads the path and signals straight
    // away still gets an orderly stop.
    stop_on_signals();
    // std::endl flushes, so a reader on a pipe gets the path before serving starts.
    std::cout << device << std::endl;
    srv.run();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "k2sim: " << error.what() << "\n";
    return 1;
  }
}
