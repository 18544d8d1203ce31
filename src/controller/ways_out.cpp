#include "controller/ways_out.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/quiet_thread.h"
#include "base/signal_stack.h"
#include "controller/console.h"
#include "controller/signals.h"
#include "controller/terminal_mode.h"
#include "line/byte_trace.h"
#include "line/serial_line.h"

namespace k2term {

namespace {

// Taken by the first way out; any later one waits here until the process has ended, which the
// first makes sure of within way_out_patience. No way out ever calls another, so the thread
// that holds it never waits here.
std::mutex ending;

// The crash handler's bridge to the line: the one global a signal handler needs.
std::atomic<serial_line*> line_for_crash{nullptr};

// Set while the program holds the transmitter keyed for someone else.
std::atomic<bool> unkey_first{false};

std::atomic<std::uint64_t> unkeyed_by_stops{0};

// The one text that may go after the line's gate has closed. Asked only once the gate is
// closed and no other writer is on the line, so a keying that went out before is seen here:
// its holder says so before its command goes to the line.
std::string_view last_text() noexcept {
  return unkey_first.load() ? std::string_view("RX;") : std::string_view();
}

// Of a way out's patience: the line may wait this long for a writer (a quarter of a second at
// most) and for the unkey to leave (four characters take 9 ms at 4800 baud); the rest is the
// last line's and the trace's.
constexpr std::chrono::milliseconds line_patience{350};

// Only async-signal-safe calls: the radio first, then the terminal.
void on_crash() noexcept {
  if (serial_line* line = line_for_crash.load()) line->close_from_signal_handler(last_text());
  terminal_mode::restore_from_signal_handler();
}

}  // namespace

ways_out::ways_out(console& screen, terminal_mode& terminal, serial_line& line, byte_trace* trace)
    : screen_(screen), terminal_(terminal), line_(line), trace_(trace) {}

void ways_out::unkey_on_the_way_out(bool on) noexcept {
  unkey_first.store(on);
}

bool ways_out::unkeys_on_the_way_out() noexcept {
  return unkey_first.load();
}

std::uint64_t ways_out::stop_unkeys() noexcept {
  return unkeyed_by_stops.load();
}

void ways_out::on_stop_unkeyed(std::function<void()> action) {
  stop_unkeyed_ = std::move(action);
}

void ways_out::on_end(std::function<void()> action) {
  ending_ = std::move(action);
}

void ways_out::begin_the_end() {
  ending.lock();  // never released: the process ends holding it
}

// The radio first: unkeyed when it is held for someone else, and the device free for the next
// program; then the terminal as it was found. Both come before anything that may have to wait.
void ways_out::give_back(std::chrono::steady_clock::time_point deadline) {
  line_.close_for_way_out(std::min(deadline, std::chrono::steady_clock::now() + line_patience),
                          last_text);
  terminal_.restore();
  if (ending_) ending_();
}

void ways_out::end_program(std::string_view last_line, int status) {
  const auto deadline = std::chrono::steady_clock::now() + way_out_patience;
  begin_the_end();
  give_back(deadline);
  std::string line(last_line);
  line += '\n';
  screen_.print_last(line, deadline);
  if (trace_ != nullptr) trace_->finish(deadline);
  std::_Exit(status);
}

void ways_out::end_by_signal(int sig) {
  const auto deadline = std::chrono::steady_clock::now() + way_out_patience;
  begin_the_end();
  give_back(deadline);
  screen_.print_last("", deadline);  // nothing more is printed, by any thread
  if (trace_ != nullptr) trace_->finish(deadline);
  if (!ignored_at_start(sig)) take_default_action(sig);
  std::_Exit(128 + sig);
}

void ways_out::ask_to_end_by(int sig) noexcept {
  int none = 0;
  asked_signal_.compare_exchange_strong(none, sig);
  // SIGCONT is always among the watched signals, and sent to a running process it only wakes
  // the watcher, which looks at what was asked.
  if (watching_.load()) pthread_kill(watcher_, SIGCONT);
}

// A stopped program can time nothing out and notice no client leaving: the radio is not left
// keyed for them while it is stopped. The operator's own transmission is not the program's.
bool ways_out::unkey_for_stop() {
  if (!unkey_first.load()) return false;
  if (line_.write_command("RX;") != serial_line::sent::whole) return false;
  unkeyed_by_stops.fetch_add(1);
  if (stop_unkeyed_) stop_unkeyed_();
  return true;
}

// Signals are taken here, on a thread of their own, rather than in a handler: giving the
// terminal back needs a lock and tcsetattr, and no other thread is interrupted.
void ways_out::watch_signals() {
  name_this_thread("signals");
  const alternate_signal_stack crash_stack;
  watcher_ = pthread_self();
  watching_.store(true);
  // An end asked for before the watcher ran found nobody to wake: it is seen here. (The asker
  // stores its signal before it looks whether the watcher runs, the watcher says it runs before
  // it looks for a signal: one of the two sees the other.)
  if (const int asked = asked_signal_.load(); asked != 0) end_by_signal(asked);
  for (;;) {
    int sig = 0;
    if (sigwait(&watched_signals(), &sig) != 0) continue;
    if (const int asked = asked_signal_.load(); asked != 0) end_by_signal(asked);
    if (sig == SIGTSTP) {
      terminal_.suspend();
      const bool unkeyed = unkey_for_stop();
      take_default_action(sig);  // stops here until continued
      terminal_.resume();
      if (unkeyed) screen_.print("Transmit: k2term was stopped: unkeyed\n");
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
