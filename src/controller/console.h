// Where the program's status lines go. Every thread may print, and none ever waits for the
// terminal: a line comes out whole or not at all, what the terminal cannot take now waits in a
// bounded queue that a thread of the console's own writes, and a terminal that takes nothing for
// long (a stalled SSH session, a paused pager) costs status lines, counted and told, never the
// radio, a client or a way out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"

namespace k2term {

/// The program's standard output. A line that the terminal takes at once is written by the
/// thread that prints it; what it cannot take now waits in a queue that a thread of the
/// console's own writes, so no thread that prints, and nothing a way out needs, is ever held
/// inside a write: only that writer ever waits for the terminal.
class console {
 public:
  /// Most bytes waiting for the terminal. A text that does not fit is dropped whole, and once
  /// the terminal takes output again one line, dropped_line(), says how many lines it missed.
  static constexpr std::size_t max_waiting = 64 * 1024;

  /// The line that stands in for lines dropped while the terminal took nothing.
  static std::string dropped_line(std::uint64_t lines);

  /// Prints to out_fd (standard output) with write(2): stdio would give up for good at the
  /// first EAGAIN of a non-blocking descriptor, and every later line would be lost unseen.
  explicit console(int out_fd = 1);
  /// Writes what waits, then stops the writer; for tests and an orderly end, never a way out.
  ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  /// Sends every later line to out instead, written at once by the printing thread (tests,
  /// benchmarks).
  void redirect(std::ostream& out);

  /// Called once when the reader of standard output has gone (EPIPE), on the thread that found
  /// it and with no lock held, perhaps inside a way out's last line. It must only note the end
  /// and wake whoever decides how the program ends: the console never ends it. Set before
  /// anything is printed.
  void on_reader_gone(std::function<void()> action);

  /// Prints text (one or more lines, each with its newline) whole: no line of another thread
  /// gets between its bytes, and lines come out in the order they were printed. Never waits
  /// for the terminal.
  void print(std::string_view text);

  /// Lines dropped so far because the terminal took nothing while max_waiting bytes waited.
  std::uint64_t dropped_lines() const;

  /// Prints last, and nothing after it ever again, from any thread, then waits until it is
  /// written or until the deadline, whichever comes first.
  void print_last(std::string_view last, std::chrono::steady_clock::time_point deadline);

  /// An unfinished last line below the status lines (what the operator is typing), shown only
  /// when standard output is a terminal: cleared before each status line and drawn again after
  /// it; "" clears it. Never waits: a redraw the terminal cannot take now is left to the next
  /// line. A prompt wider than the terminal keeps its end.
  void set_prompt(std::string_view text);

 private:
  // How the printing thread may write when nothing waits.
  enum class way {
    unknown,      // not looked at yet
    blocking,     // a device that never keeps a write waiting (/dev/null): write on fd 1
    nonblocking,  // a pipe or a terminal, through a non-blocking description of its own
    queue,        // anything else, a file on a disk that may be slow too: only the writer writes
  };

  void choose_way_locked();
  bool may_write_now_locked() const;
  bool start_writer_locked();
  std::size_t write_now_locked(std::string_view text, int wait_ms);
  bool queue_locked(std::string_view text);
  bool fail_locked(int error);
  void write_loop();
  int writer_fd() const;
  std::string framed_locked(std::string_view text, bool redraw);

  const int out_fd_;
  mutable std::mutex guard_;
  std::condition_variable changed_;
  way way_ = way::unknown;
  unique_fd own_;  // the non-blocking description, for way::nonblocking
  std::string waiting_;
  bool writing_ = false;              // the writer holds text it took out of waiting_
  std::uint64_t dropped_ = 0;         // lines dropped, over the run
  std::uint64_t dropped_untold_ = 0;  // of those, not yet told in a line of their own
  bool closed_ = false;               // print_last has run: nothing more is printed
  bool broken_ = false;               // standard output failed for good (the terminal has gone)
  bool stopping_ = false;
  bool no_writer_ = false;  // no writer thread could be started
  bool gone_ = false;       // the reader has gone: reader_gone_ is due
  std::ostream* stream_ = nullptr;
  std::function<void()> reader_gone_;
  std::string prompt_;         // set_prompt's text
  bool prompt_shown_ = false;  // the terminal's last line holds it
  int prompt_terminal_ = -1;   // standard output is a terminal: 1, not: 0, not looked at: -1
  std::thread writer_;
};

}  // namespace k2term
