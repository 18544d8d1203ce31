#include "line/serial_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef K2TERM_SERIAL_PORT
#define K2TERM_SERIAL_PORT "/dev/ttyS0"
#endif

namespace k2term {

namespace {

// /dev/ptmx (and /dev/pts/ptmx) hand out a new pseudo-terminal master on every open: a
// terminal, but never the radio's line. Recognised before the open, so none is made.
bool is_pty_multiplexer(const struct stat& found) {
  return S_ISCHR(found.st_mode) && major(found.st_rdev) == 5 && minor(found.st_rdev) == 2;
}

bool is_pty_master(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

}  // namespace

const char* default_device() {
  return K2TERM_SERIAL_PORT;
}

int open_radio_line(const char* path) {
  // A mistyped path must never be written to: only a terminal device can be the radio's
  // line. A character device is opened to ask; anything else is not even opened.
  struct stat found {};
  if (::stat(path, &found) == 0 && (!S_ISCHR(found.st_mode) || is_pty_multiplexer(found))) {
    errno = ENOTTY;
    return -1;
  }
  // O_NOCTTY: the radio's line must never become our controlling terminal, or a hang-up on
  // it would end the program.
  const int opened = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return -1;
  if (::isatty(opened) != 1 || is_pty_master(opened)) {
    ::close(opened);
    errno = ENOTTY;
    return -1;
  }
  // Two programs reading one line each get a share of the replies; take the line for
  // ourselves as serial terminals do. flock keeps out programs that ask for it, root too;
  // TIOCEXCL keeps out every other program of an ordinary user. It is a flag of the device,
  // not of this descriptor, so every way out of the program clears it again.
  if (::flock(opened, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(opened);
    errno = EBUSY;
    return -1;
  }
  ::ioctl(opened, TIOCEXCL);
  return opened;
}

int configure_radio_line(int fd) {
  termios wanted{};
  wanted.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
  wanted.c_iflag = IGNPAR;
  wanted.c_cc[VTIME] = 0;
  wanted.c_cc[VMIN] = 0;
  if (::cfsetospeed(&wanted, B4800) != 0 || ::cfsetispeed(&wanted, B4800) != 0) return errno;
  if (::tcflush(fd, TCIFLUSH) != 0) return errno;
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return errno;
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return errno;
  constexpr tcflag_t framing = CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL;
  constexpr tcflag_t input = IGNPAR | IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK;
  constexpr tcflag_t local = ICANON | ECHO | ISIG | IEXTEN;
  const bool took = ::cfgetospeed(&now) == B4800 && ::cfgetispeed(&now) == B4800 &&
                    (now.c_cflag & framing) == (wanted.c_cflag & framing) &&
                    (now.c_iflag & input) == IGNPAR && (now.c_oflag & OPOST) == 0 &&
                    (now.c_lflag & local) == 0 && now.c_cc[VMIN] == 0 && now.c_cc[VTIME] == 0;
  return took ? 0 : EINVAL;
}

std::string open_failure_text(const std::string& path, int error) {
  if (error == ENOTTY) {
    return path + " is not a serial device (name the radio's line, for example /dev/ttyUSB0)";
  }
  if (error == EBUSY) {
    return path + " is in use by another program (close it, or pick another device)";
  }
  std::string text = "cannot open " + path + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    text += " (add your user to the dialout group, then log in again)";
  } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
    text += " (is the radio's cable plugged in? name the device: k2term /dev/ttyUSB0)";
  }
  return text;
}

std::string setup_failure_text(const std::string& path, int error) {
  const char* why = error == EINVAL ? "the device kept other settings" : std::strerror(error);
  return "cannot set " + path + " to 4800 baud, 8 data bits, 2 stop bits: " + why +
         " (k2term tries again about once a second)";
}

}  // namespace k2term
