#include "commport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#ifndef K2TERM_SERIAL_PORT
#define K2TERM_SERIAL_PORT "/dev/ttyS0"
#endif
#define SERIAL_PORT K2TERM_SERIAL_PORT

namespace {

void print_line(const char* text) {
  std::cout << text << '\n' << std::flush;
}

// One line on standard error that says what went wrong and, where there is one, what the
// operator can do about it.
void explain_open_failure(const char* path, int err) {
  std::cerr << "k2term: ";
  if (err == ENOTTY) {
    std::cerr << path
              << " is not a serial device (name the radio's line, for example /dev/ttyUSB0)";
  } else if (err == EBUSY) {
    std::cerr << path << " is in use by another program (close it, or pick another device)";
  } else {
    std::cerr << "cannot open " << path << ": " << std::strerror(err);
    if (err == EACCES || err == EPERM) {
      std::cerr << " (add your user to the dialout group, then log in again)";
    } else if (err == ENOENT || err == ENODEV || err == ENXIO) {
      std::cerr << " (is the radio's cable plugged in? name the device: k2term /dev/ttyUSB0)";
    }
  }
  std::cerr << '\n' << std::flush;
}

}  // namespace

bool reply_framer::take(unsigned char byte) {
  if (ended) {
    reply.clear();
    ended = false;
    cut = false;
  }
  if (byte == 0) return false;
  if (byte == ';') {
    ended = true;
    return true;
  }
  if (reply.size() < max_reply) {
    reply.push_back(static_cast<char>(byte));
  } else {
    cut = true;
  }
  return false;
}

void reply_framer::discard() {
  reply.clear();
  ended = false;
  cut = false;
}

bool write_whole(int fd, const char* text, std::size_t length, int stall_ms) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, text + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, stall_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      errno = EAGAIN;
      return false;
    }
    if (ready < 0 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      errno = EIO;
      return false;
    }
  }
  return true;
}

const char* commport::default_port() {
  return SERIAL_PORT;
}

int commport::tryOpen(const char* path) {
  // A mistyped path must never be written to: only a terminal device can be the radio's
  // line. A character device is opened to ask; anything else is not even opened.
  struct stat found {};
  if (::stat(path, &found) == 0 && !S_ISCHR(found.st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  // O_NOCTTY: the radio's line must never become our controlling terminal, or a hang-up on
  // it would end the program.
  const int opened = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return -1;
  if (::isatty(opened) != 1) {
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

int commport::openPort(const char* path) {
  fd = tryOpen(path);
  if (fd < 0) {
    const int err = errno;
    print_line("Unable to open the serial port");
    print_line("exit ...");
    explain_open_failure(path, err);
    std::exit(-1);
  }
  return fd;
}

void commport::initPort(int port) {
  std::memset(&newtio, 0, sizeof newtio);
  newtio.c_cflag = B4800 | CS8 | CSTOPB | CREAD | CLOCAL;
  cfsetospeed(&newtio, B4800);
  cfsetispeed(&newtio, B4800);
  newtio.c_iflag = IGNPAR;
  newtio.c_oflag = 0;
  newtio.c_lflag = 0;
  newtio.c_cc[VTIME] = 0;
  newtio.c_cc[VMIN] = 0;
  tcflush(port, TCIFLUSH);
  tcsetattr(port, TCSANOW, &newtio);
}

void commport::cmdK2(const char* ddd, int port) {
  write_whole(port, ddd, std::strlen(ddd));
}

int commport::closePort(int port) {
  return ::close(port);
}

std::string* commport::read_K2(int port) {
  pqbuf = &qbuf;
  while (!lost) {
    while (buf_next < buf_end) {
      if (framer.take(static_cast<unsigned char>(buf[buf_next++]))) {
        qbuf = framer.text();
        return pqbuf;
      }
    }
    if (fill(port) == fill_result::gone) lost = true;
  }
  qbuf = "none";
  return pqbuf;
}

// Sleeps in poll until the line has bytes, then reads what is there. With VMIN and VTIME 0
// a read of an idle tty returns 0 at once, so only a read of 0 after POLLIN means the
// device has gone; a hang-up, an error or EIO mean the same.
commport::fill_result commport::fill(int port) {
  for (;;) {
    pollfd line{port, POLLIN, 0};
    const int ready = ::poll(&line, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fill_result::gone;
    }
    if ((line.revents & POLLNVAL) != 0) return fill_result::gone;
    if ((line.revents & POLLIN) != 0) {
      const ssize_t n = ::read(port, buf, sizeof buf);
      if (n > 0) {
        buf_next = 0;
        buf_end = static_cast<std::size_t>(n);
        return fill_result::bytes;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return fill_result::gone;
    }
    if ((line.revents & (POLLHUP | POLLERR)) != 0) return fill_result::gone;
  }
}

void commport::resume() {
  lost = false;
  framer.discard();
  buf_next = buf_end = 0;
}
