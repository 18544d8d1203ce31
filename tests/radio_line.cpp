#include "radio_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "rig_io.h"
#include "terminal_settings.h"

namespace k2rig {

using io::fail;

serial_line::serial_line() {
  pty_pair p = open_pty();
  master_ = std::move(p.master);
  path_ = std::move(p.slave_path);

  // Our end passes bytes through untouched.
  termios m = settings_of(master_.get());
  ::cfmakeraw(&m);
  if (::tcsetattr(master_.get(), TCSANOW, &m) != 0) fail("tcsetattr master");

  slave_ = open_slave(path_);
  // Until the controller configures the line: no echo (our own writes would come back to us as
  // if the controller had sent them) and no canonical buffering (so queued_for_controller() can
  // count what is waiting). Everything else keeps the pty's defaults, which differ from what the
  // controller must set, so a test of the settings sees the controller's work, not ours.
  termios s = settings_of(slave_.get());
  s.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
  s.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  s.c_cc[VMIN] = 1;
  s.c_cc[VTIME] = 0;
  if (::tcsetattr(slave_.get(), TCSANOW, &s) != 0) fail("tcsetattr slave");
}

bool serial_line::fill(deadline until) {
  if (!master_) {
    errno = EBADF;
    fail("read after hang_up");
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EIO) fail("read serial line");
    if (!io::wait_fd(master_.get(), POLLIN, until)) return false;
  }
}

std::string serial_line::read_exact(std::size_t n, deadline until) {
  while (pending_.size() < n && fill(until)) {
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

std::string serial_line::read_until(std::string_view terminator, deadline until) {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t at = pending_.find(terminator, searched);
    if (at != std::string::npos) {
      std::string out = pending_.substr(0, at + terminator.size());
      pending_.erase(0, out.size());
      return out;
    }
    // Later bytes may complete a terminator that starts in what we already have.
    searched = pending_.size() >= terminator.size() ? pending_.size() - terminator.size() + 1 : 0;
    if (!fill(until)) return std::exchange(pending_, {});
  }
}

std::string serial_line::read_until(const std::function<bool(std::string_view)>& done,
                                    deadline until) {
  while (!done(pending_) && fill(until)) {
  }
  return std::exchange(pending_, {});
}

std::string serial_line::read_available() {
  while (fill(clock::now())) {
  }
  return std::exchange(pending_, {});
}

void serial_line::write(std::string_view bytes) {
  if (!master_) {
    errno = EBADF;
    fail("write after hang_up");
  }
  io::write_all(master_.get(), bytes, in());
}

void serial_line::write_paced(std::string_view bytes, std::chrono::nanoseconds gap) {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  for (char c : bytes) {
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    write(std::string_view(&c, 1));
    // Absolute times: a late wake-up shortens the next gap instead of stretching the reply.
    const long long ns = at.tv_nsec + gap.count();
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
}

std::size_t serial_line::queued_for_controller() const {
  int n = 0;
  if (::ioctl(slave_.get(), FIONREAD, &n) != 0) fail("FIONREAD");
  return static_cast<std::size_t>(n);
}

bool serial_line::wait_queued_for_controller(std::size_t n, deadline until) const {
  // The pty moves written bytes to the other side from a kernel work item, with no event to wait
  // on for a count, so this one looks again every millisecond.
  return eventually([&] { return queued_for_controller() >= n; }, until,
                    std::chrono::milliseconds(1));
}

void serial_line::hang_up() {
  master_.reset();
  slave_.reset();
  pending_.clear();
}

termios serial_line::settings() const {
  return settings_of(slave_.get());
}

bool serial_line::exclusive() const {
  int on = 0;
  if (::ioctl(slave_.get(), TIOCGEXCL, &on) != 0) fail("TIOCGEXCL");
  return on != 0;
}

void serial_line::stop_output() {
  if (::tcflow(slave_.get(), TCOOFF) != 0) fail("tcflow TCOOFF");
}

void serial_line::resume_output() {
  if (::tcflow(slave_.get(), TCOON) != 0) fail("tcflow TCOON");
}

void serial_line::link_as(const std::string& link_path) const {
  const std::string tmp = link_path + ".new." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  if (::symlink(path_.c_str(), tmp.c_str()) != 0) fail("symlink " + tmp);
  if (::rename(tmp.c_str(), link_path.c_str()) != 0) fail("rename to " + link_path);
}

}  // namespace k2rig
