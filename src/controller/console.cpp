#include "controller/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>
#include <utility>

#include "base/quiet_thread.h"
#include "base/write_all.h"

namespace k2term {

namespace {

// How long a print may wait for the terminal when no writer thread could be started, before
// it drops the rest: the one case where the printing thread writes what cannot go at once.
constexpr int no_writer_wait_ms = 250;

// Takes the cursor to the start of the prompt's line and clears it.
constexpr std::string_view clear_prompt = "\r\x1b[K";

}  // namespace

console::console(int out_fd) : out_fd_(out_fd) {}

std::string console::dropped_line(std::uint64_t lines) {
  return "Output stalled: " + std::to_string(lines) +
         (lines == 1 ? " status line not shown\n" : " status lines not shown\n");
}

std::uint64_t console::dropped_lines() const {
  const std::lock_guard<std::mutex> lock(guard_);
  return dropped_;
}

console::~console() {
  {
    const std::lock_guard<std::mutex> lock(guard_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void console::redirect(std::ostream& out) {
  const std::lock_guard<std::mutex> lock(guard_);
  stream_ = &out;
}

void console::on_reader_gone(std::function<void()> action) {
  const std::lock_guard<std::mutex> lock(guard_);
  reader_gone_ = std::move(action);
}

// A line the terminal takes at once should not wait for another thread to wake, so the
// printing thread writes it itself, but only where no write can keep it waiting: a device such
// as /dev/null, or a pipe or terminal through a description of our own set non-blocking
// (setting fd 1 itself non-blocking would change it for every program that shares it). A
// regular file is left to the writer: a slow or full disk would keep a write waiting, and a
// description of our own would write at an offset of its own, over the output of whoever
// shares it.
void console::choose_way_locked() {
  if (way_ != way::unknown) return;
  way_ = way::queue;
  struct stat found {};
  if (::fstat(out_fd_, &found) != 0) return;
  if (S_ISCHR(found.st_mode) && ::isatty(out_fd_) != 1) {
    way_ = way::blocking;
    return;
  }
  if (!S_ISFIFO(found.st_mode) && ::isatty(out_fd_) != 1) return;
  const std::string self = "/proc/self/fd/" + std::to_string(out_fd_);
  unique_fd own(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat reopened {};
  if (!own || ::fstat(own.get(), &reopened) != 0 || reopened.st_dev != found.st_dev ||
      reopened.st_ino != found.st_ino) {
    return;  // no /proc, or not allowed: the writer does all the writing
  }
  own_ = std::move(own);
  way_ = way::nonblocking;
}

int console::writer_fd() const {
  return own_ ? own_.get() : out_fd_;
}

// Started with the first line that has to wait rather than at construction: by then main has
// blocked the signals the watcher takes, and the writer never takes one either way.
bool console::start_writer_locked() {
  if (writer_.joinable()) return true;
  if (no_writer_) return false;
  try {
    writer_ = start_quiet_thread([this] { write_loop(); });
    return true;
  } catch (const std::system_error&) {
    no_writer_ = true;  // no thread to write with: the printing thread writes, and may wait
    return false;
  }
}

// True when the reader has gone and reader_gone_ is due.
bool console::fail_locked(int error) {
  broken_ = true;
  waiting_.clear();
  changed_.notify_all();
  if (error != EPIPE || gone_) return false;
  gone_ = true;
  return static_cast<bool>(reader_gone_);
}

// Writes what the terminal takes within wait_ms (-1: all of it); returns the bytes written.
std::size_t console::write_now_locked(std::string_view text, int wait_ms) {
  const int fd = way_ == way::nonblocking ? own_.get() : out_fd_;
  const write_result w = write_all(fd, text, wait_ms);
  if (w.error != 0 && w.error != EAGAIN && fail_locked(w.error)) {
    const std::function<void()> gone = reader_gone_;
    guard_.unlock();
    gone();  // notes the end for whoever decides it; the console stays broken
    guard_.lock();
  }
  return w.written;
}

// Nothing waits before a text, not even the count of lines dropped, and the way out is no
// queue: the printing thread may write it itself.
bool console::may_write_now_locked() const {
  return way_ != way::queue && waiting_.empty() && !writing_ && dropped_untold_ == 0;
}

// The count of what was dropped goes in first, where the gap was. A text that does not fit is
// dropped whole, unless nothing waits: then it is the rest of a text written in part, or one
// larger than the whole queue, and goes in so that no line is torn.
bool console::queue_locked(std::string_view text) {
  const std::string notice = dropped_untold_ != 0 ? dropped_line(dropped_untold_) : std::string();
  if (!waiting_.empty() && waiting_.size() + notice.size() + text.size() > max_waiting) {
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    dropped_ += lines;
    dropped_untold_ += lines;
    return false;
  }
  // A text framed for the prompt clears the prompt's line first: the count goes after that,
  // on a line of its own.
  if (!notice.empty() && text.starts_with(clear_prompt)) {
    waiting_ += clear_prompt;
    text.remove_prefix(clear_prompt.size());
  }
  waiting_ += notice;
  waiting_ += text;
  dropped_untold_ = 0;
  changed_.notify_all();
  return true;
}

void console::print(std::string_view text) {
  std::unique_lock<std::mutex> lock(guard_);
  if (closed_ || broken_) return;
  if (stream_ != nullptr) {
    *stream_ << text << std::flush;
    return;
  }
  std::string framed;
  if (prompt_shown_ || !prompt_.empty()) text = framed = framed_locked(text, true);
  choose_way_locked();
  if (may_write_now_locked()) {
    text.remove_prefix(write_now_locked(text, way_ == way::blocking ? -1 : 0));
    if (text.empty() || broken_) return;
  }
  if (!start_writer_locked()) {
    write_now_locked(text, no_writer_wait_ms);
    return;
  }
  queue_locked(text);
}

void console::print_last(std::string_view last, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(guard_);
  if (closed_) return;
  closed_ = true;  // under the guard: every print after this one sees it
  if (broken_) return;
  if (stream_ != nullptr) {
    *stream_ << last << std::flush;
    return;
  }
  std::string framed;
  if (prompt_shown_) last = framed = framed_locked(last, false);
  choose_way_locked();
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int wait_ms = static_cast<int>(std::max<long>(0, left.count()));
  if (may_write_now_locked()) {
    write_now_locked(last, way_ == way::blocking ? -1 : wait_ms);
    return;
  }
  if (!start_writer_locked()) {
    write_now_locked(last, wait_ms);
    return;
  }
  // The last line is kept even past the bound: it is one line, and nothing follows it.
  if (dropped_untold_ != 0) waiting_ += dropped_line(std::exchange(dropped_untold_, 0));
  waiting_ += last;
  changed_.notify_all();
  changed_.wait_until(lock, deadline, [&] { return broken_ || (waiting_.empty() && !writing_); });
}

// Between the terminal's last line and a status line: the prompt is cleared before the line
// and, with redraw, drawn again after it.
std::string console::framed_locked(std::string_view text, bool redraw) {
  std::string framed(prompt_shown_ ? clear_prompt : std::string_view());
  framed += text;
  if (redraw) framed += prompt_;
  prompt_shown_ = redraw && !prompt_.empty();
  return framed;
}

void console::set_prompt(std::string_view text) {
  const std::lock_guard<std::mutex> lock(guard_);
  if (closed_ || broken_ || stream_ != nullptr) return;
  // Only a terminal has a line to come back to: in a file or a pipe it would be noise.
  if (prompt_terminal_ < 0) prompt_terminal_ = ::isatty(out_fd_) == 1 ? 1 : 0;
  if (prompt_terminal_ == 0) return;
  winsize size{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    text.remove_prefix(text.size() - (size.ws_col - 1U));
  }
  if (text == prompt_ && prompt_shown_ == !text.empty()) return;
  std::string redraw(prompt_shown_ ? clear_prompt : std::string_view());
  prompt_ = text;
  redraw += prompt_;
  prompt_shown_ = !prompt_.empty();
  choose_way_locked();
  if (may_write_now_locked()) {
    redraw.erase(0, write_now_locked(redraw, 0));
    if (redraw.empty() || broken_) return;
  }
  // Not a line: one that does not fit is not counted as dropped, the next line redraws it.
  if (waiting_.size() + redraw.size() > max_waiting || !start_writer_locked()) return;
  waiting_ += redraw;
  changed_.notify_all();
}

void console::write_loop() {
  name_this_thread("console");
  std::unique_lock<std::mutex> lock(guard_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::string text;
    text.swap(waiting_);
    writing_ = true;
    changed_.notify_all();  // room for prints that wait
    lock.unlock();
    // Someone may have made standard output non-blocking, or the pipe may be full: wait for
    // room as long as it takes. Only this thread ever waits for the terminal.
    const write_result w = write_all(writer_fd(), text, -1);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
    if (w.error != 0 && fail_locked(w.error)) {
      const std::function<void()> gone = reader_gone_;
      lock.unlock();
      gone();
      lock.lock();
    }
    // A terminal that failed for good (hung up) takes no more lines; the writer stays for
    // the destructor.
  }
}

}  // namespace k2term
