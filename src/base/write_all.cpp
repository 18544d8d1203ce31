/*
 * Alternates write and poll until the text is out, the wait fails or runs out, or the interrupt
 * descriptor ends it.
 */
#include "base/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace k2term {

write_result write_all(int fd, std::string_view text, int wait_ms, int interrupt) {
  write_result result;
  while (result.written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + result.written, text.size() - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      result.error = errno;
      return result;
    }
    // Reached only when fd took nothing, so interrupt is not looked at while writes succeed.
    pollfd waits[2] = {{fd, POLLOUT, 0}, {interrupt, POLLIN, 0}};
    const int ready = ::poll(waits, interrupt >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.error = errno;
      return result;
    }
    if (ready == 0) {
      result.error = EAGAIN;
      return result;
    }
    // With no interrupt descriptor poll gets one entry, and this revents keeps its initial 0.
    // Interrupt wins even if fd has room too.
    if ((waits[1].revents & POLLIN) != 0) {
      result.error = EINTR;
      return result;
    }
    // Room, or an error or hang-up that the next write reports with its own errno.
  }
  return result;
}

}  // namespace k2term
