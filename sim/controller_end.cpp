/*
 * Opens a serial device as a controller would, writes commands to it and collects what comes back
 * under a deadline. Both reading calls run the same polling loop and differ only in the test that
 * ends it. Reading and waiting for a hangup share one flag that is never cleared, so once the line
 * is gone later reads and waits return without polling. Unexpected failures while opening, setting
 * up, reading or writing are thrown with the errno they left.
 */
#include "sim/controller_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "sim/line_clock.h"

namespace k2sim {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Rounds down to whole milliseconds and stops at 0, because a negative timeout would make poll
// wait forever. With 2.7 ms left it gives 2; below 1 ms it gives 0, which only checks for input.
int milliseconds_left(mono_ns until) {
  return static_cast<int>(std::max<mono_ns>(0, (until - monotonic_now()) / 1'000'000));
}

}  // namespace

controller_end::controller_end(const std::string& device)
    : fd_(::open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY)) {
  if (fd_.get() < 0) fail("open device");
  termios settings{};
  if (::tcgetattr(fd_.get(), &settings) != 0) fail("tcgetattr");
  ::cfmakeraw(&settings);
  // cfmakeraw sets eight data bits without parity but leaves the stop bits alone, so CSTOPB asks
  // for two. CLOCAL ignores the modem control lines and CREAD turns the receiver on.
  settings.c_cflag |= CSTOPB | CLOCAL | CREAD;
  ::cfsetispeed(&settings, B4800);
  ::cfsetospeed(&settings, B4800);
  if (::tcsetattr(fd_.get(), TCSANOW, &settings) != 0) fail("tcsetattr");
  // LOCK_NB makes a lock held elsewhere fail here at once instead of blocking.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) fail("flock");
  if (::ioctl(fd_.get(), TIOCEXCL) != 0) fail("TIOCEXCL");
}

controller_end::~controller_end() {
  if (fd_.get() >= 0) ::ioctl(fd_.get(), TIOCNXCL);
}

void controller_end::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_.get(), bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) fail("write device");
    // The line is full or the write was interrupted. Whatever poll says, the loop tries again with
    // the bytes still left.
    pollfd wait{fd_.get(), POLLOUT, 0};
    ::poll(&wait, 1, 1000);
  }
}

template <typename Done>
std::string controller_end::read_until(Done done, std::chrono::milliseconds limit) {
  const mono_ns until = monotonic_now() + limit.count() * 1'000'000;
  std::string got;
  std::array<char, 4096> buffer{};
  while (!done(got) && !hung_up_) {
    pollfd wait{fd_.get(), POLLIN, 0};
    if (::poll(&wait, 1, milliseconds_left(until)) == 0) break;
    // Tried even after an interrupted poll: the descriptor is non-blocking, so an empty line gives
    // EAGAIN and the loop goes back to wait for the time left.
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n > 0) {
      got.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno == EIO) {
      hung_up_ = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      fail("read device");
    }
  }
  // May hold more than was asked for, since a read takes whatever has arrived, or less after a
  // timeout or hangup; callers must check.
  return got;
}

std::string controller_end::read_replies(std::size_t count, std::chrono::milliseconds limit) {
  return read_until(
      [count](const std::string& got) {
        return static_cast<std::size_t>(std::count(got.begin(), got.end(), ';')) >= count;
      },
      limit);
}

std::string controller_end::read_bytes(std::size_t count, std::chrono::milliseconds limit) {
  return read_until([count](const std::string& got) { return got.size() >= count; }, limit);
}

bool controller_end::wait_hangup(std::chrono::milliseconds limit) {
  const mono_ns until = monotonic_now() + limit.count() * 1'000'000;
  std::array<char, 4096> buffer{};
  while (!hung_up_) {
    pollfd wait{fd_.get(), POLLIN, 0};
    if (::poll(&wait, 1, milliseconds_left(until)) == 0) return false;
    if ((wait.revents & POLLHUP) != 0) hung_up_ = true;
    // Pending input is read and thrown away, because unread bytes would make every poll return at
    // once. Replies not collected before this call are lost.
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n == 0 || (n < 0 && errno == EIO)) hung_up_ = true;
  }
  return true;
}

}  // namespace k2sim
