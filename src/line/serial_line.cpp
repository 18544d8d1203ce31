#include "line/serial_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/write_all.h"
#include "line/byte_trace.h"
#include "line/serial_device.h"

namespace k2term {

serial_line::serial_line(std::string path, std::span<const std::string_view> greeting,
                         byte_trace* trace)
    : path_(std::move(path)), greeting_(greeting.begin(), greeting.end()), trace_(trace) {}

serial_line::~serial_line() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

serial_line::opening serial_line::open_device(int& fd) {
  fd = open_radio_line(path_.c_str());
  if (fd < 0) return {opening::cannot_open, errno};
  if (const int error = configure_radio_line(fd); error != 0) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    fd = -1;
    return {opening::not_set_up, error};
  }
  return {opening::ready, 0};
}

serial_line::opening serial_line::open() {
  int fd = -1;
  const opening result = open_device(fd);
  if (result.outcome == opening::ready) {
    const std::lock_guard<std::mutex> lock(guard_);
    fd_.store(fd);
    generation_.store(1);
    up_.store(true);
  }
  return result;
}

void serial_line::adopt(int fd) {
  const std::lock_guard<std::mutex> lock(guard_);
  fd_.store(fd);
  generation_.store(1);
  up_.store(true);
}

serial_line::outcome serial_line::greet() {
  return write_commands(greeting_);
}

serial_line::sent serial_line::write_command(std::string_view text) {
  const std::lock_guard<std::mutex> lock(guard_);
  return write_locked(text);
}

std::optional<serial_line::sent> serial_line::write_command_after(std::string_view text,
                                                                  std::uint64_t count) {
  const std::lock_guard<std::mutex> lock(guard_);
  if (texts_written_.load() != count) return std::nullopt;
  return write_locked(text);
}

serial_line::outcome serial_line::write_commands(std::span<const std::string_view> texts) {
  const std::lock_guard<std::mutex> lock(guard_);
  return write_commands_locked(texts);
}

serial_line::outcome serial_line::write_commands_locked(std::span<const std::string_view> texts) {
  for (const std::string_view text : texts) {
    const sent result = write_locked(text);
    if (result != sent::whole) return {result, text};
  }
  return {};
}

// The rest of a command that went part way must go before anything else, or the radio would
// read the two joined into one command it was never sent.
bool serial_line::finish_held_locked(int wait_ms) {
  if (held_.empty()) return true;
  const write_result w = write_all(fd_.load(), held_, wait_ms);
  if (trace_ != nullptr && w.written > 0)
    trace_->to_radio(std::string_view(held_).substr(0, w.written));
  held_.erase(0, w.written);
  has_held_.store(!held_.empty());
  return held_.empty();
}

serial_line::sent serial_line::write_locked(std::string_view text) {
  // Checked under the guard: once a way out holds the guard after closing the gate, no command
  // of another thread can follow its own.
  // Counted whatever becomes of it: part of it may reach the line, and the caller knows its
  // number either way.
  texts_written_.fetch_add(1);
  if (gate_closed_.load() || !up_.load()) return sent::lost;
  const int wait = stalled_ ? 0 : line_stall_ms;
  if (!finish_held_locked(wait)) {
    stalled_ = true;
    return sent::stalled;
  }
  const write_result w = write_all(fd_.load(), text, wait);
  if (trace_ != nullptr && w.written > 0) trace_->to_radio(text.substr(0, w.written));
  if (w.error == 0) {
    stalled_ = false;
    return sent::whole;
  }
  if (w.error != EAGAIN) return sent::lost;  // the reader finds the device gone
  stalled_ = true;
  if (w.written == 0) return sent::stalled;
  held_.assign(text.substr(w.written));
  has_held_.store(true);
  reader_wake_.wake();  // so the reader watches for room
  return sent::held;
}

std::optional<std::string_view> serial_line::next_reply() {
  const reading got = next_reply_until(std::nullopt);
  if (got.what == reading::reply) return got.text;
  return std::nullopt;
}

serial_line::reading serial_line::next_reply_until(
    std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    while (next_ < end_) {
      if (framer_.take(static_cast<unsigned char>(buffer_[next_++]))) {
        return {reading::reply, framer_.text()};
      }
    }
    const filled got = up_.load() ? fill(until) : filled::lost;
    if (got == filled::quiet) return {reading::quiet, {}};
    if (got == filled::lost) {
      lose();
      return {reading::lost, {}};
    }
  }
}

// Sleeps in poll until the line has bytes, or room for the rest of a held command, then acts.
// With VMIN and VTIME 0 a read of an idle tty returns 0 at once, so only a read of 0 after
// POLLIN means the device has gone; a hang-up, an error or EIO mean the same.
serial_line::filled serial_line::fill(std::optional<std::chrono::steady_clock::time_point> until) {
  const int fd = fd_.load();
  for (;;) {
    const bool watch_room = has_held_.load();
    int timeout = watch_room ? 1000 : -1;
    if (until) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      const int until_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      timeout = timeout < 0 ? until_ms : std::min(timeout, until_ms);
    }
    pollfd waits[2] = {{fd, static_cast<short>(POLLIN | (watch_room ? POLLOUT : 0)), 0},
                       {reader_wake_.read_fd(), POLLIN, 0}};
    const int ready = ::poll(waits, reader_wake_.valid() ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return filled::lost;
    }
    const bool woken = (waits[1].revents & POLLIN) != 0;
    if (woken) reader_wake_.drain();
    const short got = waits[0].revents;
    if ((got & POLLNVAL) != 0) return filled::lost;
    if ((got & POLLOUT) != 0 || (watch_room && ready == 0)) {
      const std::lock_guard<std::mutex> lock(guard_);
      if (finish_held_locked(0)) stalled_ = false;
    }
    if ((got & POLLIN) != 0) {
      const ssize_t n = ::read(fd, buffer_, sizeof buffer_);
      if (n > 0) {
        if (trace_ != nullptr)
          trace_->from_radio(std::string_view(buffer_, static_cast<std::size_t>(n)));
        next_ = 0;
        end_ = static_cast<std::size_t>(n);
        return filled::data;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return filled::lost;
    }
    if ((got & (POLLHUP | POLLERR)) != 0) return filled::lost;
    if (until && (woken || std::chrono::steady_clock::now() >= *until)) return filled::quiet;
  }
}

// Lets go of a device that has gone, so that an adapter plugged back in gets its old name.
void serial_line::lose() {
  framer_.discard();
  next_ = end_ = 0;
  const std::lock_guard<std::mutex> lock(guard_);
  up_.store(false);
  stalled_ = false;
  held_.clear();
  has_held_.store(false);
  const int fd = fd_.exchange(-1);
  // A crash handler that read the number before the exchange may still write to it: left open,
  // it cannot become another file's. The process is dying then anyway.
  if (fd >= 0 && !in_handler_.load()) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
  }
}

serial_line::regained serial_line::try_regain(std::string_view first,
                                              std::span<const std::string_view> greeting) {
  int fresh = -1;
  const opening result = open_device(fresh);
  if (result.outcome != opening::ready) return {result, {}};
  // Seen by a way out from here on: the device holds the exclusive flag, which outlives the
  // process unless it is cleared. Under the guard (a way out holds it while it clears what it
  // sees) the gate tells whether a way out has begun, and the device is then let go.
  opening_fd_.store(fresh);
  // Held until the greeting is out, so that no other command gets in before it.
  const std::lock_guard<std::mutex> lock(guard_);
  if (gate_closed_.load()) {
    opening_fd_.store(-1);
    if (!in_handler_.load()) {
      ::ioctl(fresh, TIOCNXCL);
      ::close(fresh);
    }
    return {{opening::cannot_open, ENODEV}, {}};
  }
  fd_.store(fresh);
  opening_fd_.store(-1);
  generation_.fetch_add(1);
  up_.store(true);
  if (!first.empty()) {
    const std::string_view firsts[] = {first};
    if (const outcome early = write_commands_locked(firsts); early.result != sent::whole) {
      return {result, early};
    }
  }
  return {result, write_commands_locked(greeting)};
}

namespace {

// Waits until the line's output queue is empty, or until the deadline. Async-signal-safe.
void wait_sent(int fd, std::chrono::steady_clock::time_point deadline) noexcept {
  constexpr long step_ns = 2'000'000;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    timespec pause{0, step_ns};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

void serial_line::send_last(int fd, std::string_view last,
                            std::chrono::steady_clock::time_point deadline) noexcept {
  if (fd < 0 || last.empty() || !up_.load()) return;
  (void)!::write(fd, ";", 1);
  (void)!::write(fd, last.data(), last.size());
  wait_sent(fd, deadline);
}

void serial_line::close_for_way_out(std::chrono::steady_clock::time_point deadline,
                                    std::string_view (*last)() noexcept) {
  gate_closed_.store(true);
  // A writer holds the guard for a quarter of a second at most (line_stall_ms) per command.
  // Should it hold it past the deadline, the hold is given up without the last text: the
  // descriptor cannot be read safely while another thread may change it.
  std::unique_lock<std::mutex> lock(guard_, std::try_to_lock);
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
    lock.try_lock();
  }
  const int fd = fd_.load();
  if (lock.owns_lock()) send_last(fd, last(), deadline);
  // Without the guard the next program must still not be locked out: a TIOCNXCL that lands on
  // a reused number does no harm, an exclusive flag left on the device does.
  let_go(fd);
}

void serial_line::close_from_signal_handler(std::string_view last) noexcept {
  gate_closed_.store(true);
  in_handler_.store(true);
  const int fd = fd_.load();
  send_last(fd, last, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  let_go(fd);
}

// Gives up the exclusive hold on the device fd, and on one being taken back. Async-signal-safe.
void serial_line::let_go(int fd) noexcept {
  for (const int held : {opening_fd_.load(), fd}) {
    if (held >= 0) ::ioctl(held, TIOCNXCL);
  }
}

}  // namespace k2term
