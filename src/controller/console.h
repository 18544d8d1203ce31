// Where the program's status lines go. Every thread may print; a line always comes out whole,
// every byte of it, however slowly the terminal or the pipe behind standard output takes it, and
// no way out of the program ever waits for a terminal that has stopped taking output.
#pragma once

#include <chrono>
#include <condition_variable>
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
/// inside a write: a terminal that takes nothing (a stalled SSH session, a paused pager)
/// blocks only that writer.
class console {
 public:
  /// Most bytes waiting for the terminal. A print past it waits for room, holding nothing
  /// but its own turn, so no line is lost to a slow terminal.
  static constexpr std::size_t max_waiting = 64 * 1024;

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

  /// Called when the reader of standard output has gone (EPIPE), on the thread that found
  /// it: the program then ends as it would on SIGPIPE. Set before anything is printed.
  void on_reader_gone(std::function<void()> action);

  /// Prints text (one or more lines, each with its newline) whole: no line of another thread
  /// gets between its bytes, and lines come out in the order they were printed.
  void print(std::string_view text);

  /// Prints last, and nothing after it ever again, from any thread, then waits until it is
  /// written or until the deadline, whichever comes first.
  void print_last(std::string_view last, std::chrono::steady_clock::time_point deadline);

 private:
  // How the printing thread may write when nothing waits.
  enum class way {
    unknown,      // not looked at yet
    blocking,     // a file or a device that never keeps a write waiting: write on fd 1
    nonblocking,  // a pipe or a terminal, through a non-blocking description of its own
    queue,        // anything else: only the writer writes
  };

  void choose_way_locked();
  bool start_writer_locked();
  std::size_t write_now_locked(std::string_view text, int wait_ms);
  bool fail_locked(int error);
  void write_loop();
  int writer_fd() const;

  const int out_fd_;
  std::mutex guard_;
  std::condition_variable changed_;
  way way_ = way::unknown;
  unique_fd own_;         // the non-blocking description, for way::nonblocking
  std::string waiting_;
  bool writing_ = false;  // the writer holds text it took out of waiting_
  bool closed_ = false;   // print_last has run: nothing more is printed
  bool broken_ = false;   // standard output failed for good (the terminal has gone)
  bool stopping_ = false;
  bool no_writer_ = false;  // no writer thread could be started
  bool gone_ = false;       // the reader has gone: reader_gone_ is due
  std::ostream* stream_ = nullptr;
  std::function<void()> reader_gone_;
  std::thread writer_;
};

}  // namespace k2term
