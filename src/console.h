// Where the program's status lines go. Both worker threads print; a line always comes out
// whole, every byte of it, however slowly the terminal or the pipe behind standard output
// takes it, and a quit is never held up by a terminal that has stopped taking output.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string_view>

/// The program's standard output, under one guard.
class console {
 public:
  /// Prints to out_fd (standard output) with write(2): stdio would give up for good at the
  /// first EAGAIN of a non-blocking descriptor, and every later line would be lost unseen.
  explicit console(int out_fd = 1);
  ~console();
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  /// Sends every later line to out instead (tests, benchmarks).
  void redirect(std::ostream& out);

  /// Called, on the printing thread, when the reader of standard output has gone (EPIPE):
  /// the program then ends as it would on SIGPIPE. Set before the worker threads start.
  void on_reader_gone(std::function<void()> action);

  /// Prints text (one or more lines, each with its newline) whole: no line of another
  /// thread gets between its bytes. Waits as long as the terminal needs.
  void print(std::string_view text);

  /// Prints last, and nothing after it ever again, from any thread. A print held up by a
  /// terminal that takes no output is given up after a short wait rather than waited for,
  /// and last itself is written only as far as the terminal takes it now.
  void print_last(std::string_view last);

 private:
  bool lock_within(std::chrono::milliseconds patience);
  enum class outcome { written, reader_gone, failed, abandoned };
  /// Writes all of text to descriptor 1; wait_ms bounds each wait for room (-1: none).
  outcome write_out(std::string_view text, int wait_ms);

  const int out_fd_;
  std::mutex guard_;  // held while a text is written
  std::ostream* stream_ = nullptr;
  std::function<void()> reader_gone_;
  bool closed_ = false;  // print_last has run: nothing more is printed
  bool broken_ = false;  // standard output failed for good (the terminal has gone)
  int wake_read_ = -1;   // a byte here ends a write that waits for the terminal
  int wake_write_ = -1;
};
