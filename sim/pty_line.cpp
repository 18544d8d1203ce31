/*
 * Creates a pseudo-terminal pair and moves bytes through its master end without blocking. The
 * slave can be opened only after the master has been granted and unlocked, which fixes the order
 * of the constructor's steps. Reading and writing return 0 when nothing can move now, so the
 * caller polls and retries, and other errors are thrown.
 */
#include "sim/pty_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace k2sim {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void set_flags(int fd) {
  // Keeps programs started with exec from inheriting the descriptor. An inherited master would
  // hold the line open after this process closed its own, and the controller would see no hangup.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl(FD_CLOEXEC)");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl(O_NONBLOCK)");
}

// Raw both ways: no echo, no line editing, no CR/LF translation, so bytes pass untouched. On Linux
// the master's termios are the slave's, but setting both costs nothing where they differ.
bool make_raw(int fd, bool like_the_radio) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return false;
  ::cfmakeraw(&settings);
  if (like_the_radio) {
    settings.c_cflag |= CSTOPB | CLOCAL | CREAD;
    ::cfsetispeed(&settings, B4800);
    ::cfsetospeed(&settings, B4800);
  }
  return ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

pty_line::pty_line() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
  if (master_.get() < 0) fail("posix_openpt");
  set_flags(master_.get());
  if (::grantpt(master_.get()) != 0) fail("grantpt");
  if (::unlockpt(master_.get()) != 0) fail("unlockpt");
  std::array<char, 128> name{};
  // ptsname_r hands back its error number, while fail() reads errno, so the number is copied there
  // first.
  if (const int error = ::ptsname_r(master_.get(), name.data(), name.size()); error != 0) {
    errno = error;
    fail("ptsname_r");
  }
  slave_path_ = name.data();
  // The result is ignored because a platform may refuse terminal settings on the master; the
  // slave's settings below must succeed.
  make_raw(master_.get(), false);
  slave_keeper_ = unique_fd(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (slave_keeper_.get() < 0) fail("open pty slave");
  set_flags(slave_keeper_.get());
  if (!make_raw(slave_keeper_.get(), true)) fail("tcsetattr pty slave");
}

std::size_t pty_line::read_some(char* buffer, std::size_t size) {
  const ssize_t got = ::read(master_.get(), buffer, size);
  if (got >= 0) return static_cast<std::size_t>(got);
  // EIO on the master means no slave is open, which counts here as nothing to read rather than as
  // a failure.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO) return 0;
  fail("read pty master");
}

std::size_t pty_line::write_some(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const ssize_t put = ::write(master_.get(), bytes.data(), bytes.size());
  if (put >= 0) return static_cast<std::size_t>(put);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  fail("write pty master");
}

}  // namespace k2sim
