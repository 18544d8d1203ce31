/*
 * Wakes a sleeping poll by writing a byte to a pipe, which the sleeper then empties so that old
 * wake-ups do not end its next sleep.
 */
#include "base/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace k2term {

wake_pipe::wake_pipe() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_.reset(ends[0]);
    write_.reset(ends[1]);
  }
}

void wake_pipe::wake() const noexcept {
  if (write_) (void)!::write(write_.get(), "", 1);
}

void wake_pipe::drain() const noexcept {
  char bytes[256];
  while (read_ && ::read(read_.get(), bytes, sizeof bytes) > 0) {
  }
}

bool wake_pipe::sleep(int also, std::optional<std::chrono::steady_clock::time_point> until) const {
  int timeout = -1;
  if (until) {
    // Rounded up, since 0.4 ms cut to 0 would make poll return early and the caller spin; a time
    // already past is raised to 0, because a negative timeout means no end.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }
  pollfd fds[2] = {{read_.get(), POLLIN, 0}, {also, POLLIN, 0}};
  if (::poll(fds, also >= 0 ? 2 : 1, timeout) < 0) return errno == EINTR;
  if (fds[0].revents & POLLIN) drain();
  if (also >= 0 && (fds[1].revents & POLLIN)) {
    char bytes[256];
    while (::read(also, bytes, sizeof bytes) > 0) {
    }
  }
  return true;
}

}  // namespace k2term
