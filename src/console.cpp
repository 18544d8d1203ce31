#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

namespace {

// How long a quit waits for a line that is being printed before it gives that line up, and
// how long its own last line may wait for the terminal.
constexpr std::chrono::milliseconds quit_patience{500};
constexpr int last_line_wait_ms = 500;

}  // namespace

console::console(int out_fd) : out_fd_(out_fd) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_ = ends[0];
    wake_write_ = ends[1];
  }
}

console::~console() {
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void console::redirect(std::ostream& out) {
  const std::lock_guard<std::mutex> lock(guard_);
  stream_ = &out;
}

void console::on_reader_gone(std::function<void()> action) {
  reader_gone_ = std::move(action);
}

void console::print(std::string_view text) {
  std::unique_lock<std::mutex> lock(guard_);
  if (closed_ || broken_) return;
  switch (write_out(text, -1)) {
    case outcome::written:
    case outcome::abandoned:
      return;
    case outcome::failed:
      broken_ = true;
      return;
    case outcome::reader_gone:
      broken_ = true;
      lock.unlock();
      if (reader_gone_) reader_gone_();
      return;
  }
}

// Tries the guard now and then rather than with a timed lock, which ThreadSanitizer cannot
// follow.
bool console::lock_within(std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!guard_.try_lock()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void console::print_last(std::string_view last) {
  if (!lock_within(quit_patience)) {
    // A print is stuck behind a terminal that takes nothing: wake it, it gives up its line.
    if (wake_write_ >= 0) (void)!::write(wake_write_, "", 1);
    guard_.lock();
  }
  if (!closed_ && !broken_) write_out(last, last_line_wait_ms);
  closed_ = true;  // under the guard: every print after this one sees it
  guard_.unlock();
}

console::outcome console::write_out(std::string_view text, int wait_ms) {
  if (stream_ != nullptr) {
    *stream_ << text << std::flush;
    return outcome::written;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return outcome::reader_gone;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return outcome::failed;
    // Someone made standard output non-blocking, or the pipe is full: wait for room.
    pollfd waits[2] = {{out_fd_, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(waits, wake_read_ >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (waits[1].revents & POLLIN) != 0) return outcome::abandoned;
    // Room, or an error or hang-up that the next write reports as EPIPE or EIO.
  }
  return outcome::written;
}
