#include "controller/ways_out.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/quiet_thread.h"
#include "controller/console.h"
#include "controller/signals.h"
#include "controller/terminal_mode.h"
#include "line/byte_trace.h"
#include "line/serial_line.h"

namespace k2term {

namespace {

// Taken by the first way out; any later one waits here until the process has ended, which the
// first makes sure of within way_out_patience.
std::mutex ending;

// The crash handler's bridge to the line: the one global a signal handler needs.
std::atomic<serial_line*> line_for_crash{nullptr};

// Set while the program holds the transmitter keyed for someone else.
std::atomic<bool> unkey_first{false};

// How long a way out lets RX; leave the line: four characters take 9 ms at 4800 baud.
constexpr std::chrono::milliseconds unkey_patience{100};

// RX; before anything else that leaves: the radio must not stay keyed for a program that
// is gone. Only async-signal-safe calls, for the crash handler too.
void unkey_if_keyed(serial_line& line) noexcept {
  if (!unkey_first.load()) return;
  line.write_on_the_way_out("RX;");
  line.wait_sent(unkey_patience);
}

void on_crash() noexcept {
  terminal_mode::restore_from_signal_handler();
  if (serial_line* line = line_for_crash.load()) {
    unkey_if_keyed(*line);
    line->release();
  }
}

}  // namespace

ways_out::ways_out(console& screen, terminal_mode& terminal, serial_line& line, byte_trace* trace)
    : screen_(screen), terminal_(terminal), line_(line), trace_(trace) {}

// The terminal as it was found, and the device free for the next program: both come before
// anything that may have to wait.
void ways_out::give_back() {
  terminal_.restore();
  unkey_if_keyed(line_);
  line_.release();
}

void ways_out::unkey_on_the_way_out(bool on) noexcept {
  unkey_first.store(on);
}

bool ways_out::unkeys_on_the_way_out() noexcept {
  return unkey_first.load();
}

void ways_out::end_program(std::string_view last_line, int status) {
  const auto deadline = std::chrono::steady_clock::now() + way_out_patience;
  ending.lock();  // never released: the process ends holding it
  give_back();
  std::string line(last_line);
  line += '\n';
  screen_.print_last(line, deadline);
  if (trace_ != nullptr) trace_->finish(deadline);
  std::_Exit(status);
}

void ways_out::end_by_signal(int sig) {
  const auto deadline = std::chrono::steady_clock::now() + way_out_patience;
  ending.lock();
  give_back();
  if (trace_ != nullptr) trace_->finish(deadline);
  if (!ignored_at_start(sig)) take_default_action(sig);
  std::_Exit(128 + sig);
}

// Signals are taken here, on a thread of their own, rather than in a handler: giving the
// terminal back needs a lock and tcsetattr, and no other thread is interrupted.
void ways_out::watch_signals() {
  name_this_thread("signals");
  for (;;) {
    int sig = 0;
    if (sigwait(&watched_signals(), &sig) != 0) continue;
    if (sig == SIGTSTP) {
      terminal_.suspend();
      take_default_action(sig);  // stops here until continued
    } else if (sig != SIGCONT) {
      end_by_signal(sig);
    }
    terminal_.resume();
  }
}

void ways_out::install_crash_handlers() {
  line_for_crash.store(&line_);
  install_crash_handler(on_crash);
}

}  // namespace k2term
