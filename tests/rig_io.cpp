/*
 * Deadline-bound polling and writing on non-blocking descriptors: write_all writes first and polls
 * only when there is no room, and errors reach fail through errno.
 */
#include "rig_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace k2rig::io {

void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "k2rig: " + what);
}

int ms_left(deadline until) {
  const auto left = until - clock::now();
  if (left <= clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; truncating would give 0, and poll would not wait at all.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000));
}

bool wait_fd(int f, short events, deadline until) {
  for (;;) {
    pollfd p{f, events, 0};
    const int r = ::poll(&p, 1, ms_left(until));
    // A hang-up or error also counts as ready, so the caller's next read or write meets it.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) fail("poll");
  }
}

void write_all(int f, std::string_view bytes, deadline until) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(f, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_fd(f, POLLOUT, until)) {
        // A poll that times out sets no errno, so fail would otherwise report the stale EAGAIN.
        errno = ETIMEDOUT;
        fail("write");
      }
    } else if (n < 0 && errno != EINTR) {
      fail("write");
    }
  }
}

}  // namespace k2rig::io
