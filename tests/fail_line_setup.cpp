// Preloaded into k2term to make the serial line's set-up fail: the first N calls of tcsetattr on
// a descriptor other than the standard ones fail with EIO (N from K2TEST_FAIL_LINE_SETUP), as on
// an adapter that refuses the settings, so the tests drive that path for real.
#include <dlfcn.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using setattr_fn = int (*)(int, int, const termios*);

std::atomic<int> failed{0};

}  // namespace

extern "C" int tcsetattr(int fd, int when, const termios* settings) noexcept {
  static const setattr_fn real = reinterpret_cast<setattr_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
  static const int fail_first = [] {
    const char* n = std::getenv("K2TEST_FAIL_LINE_SETUP");
    return n ? std::atoi(n) : 0;
  }();
  if (fd > 2 && failed.fetch_add(1) < fail_first) {
    errno = EIO;
    return -1;
  }
  return real(fd, when, settings);
}
