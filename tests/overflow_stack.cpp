// Preloaded into k2term to make the thread that reads the keys overflow its stack when it reads
// a Ctrl-A (with K2TEST_OVERFLOW_STACK set), so the tests can drive a crash that only a handler
// on an alternate stack can take.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using read_fn = ssize_t (*)(int, void*, size_t);

// Each call keeps a page of its own on the stack, so the stack's end comes after a few thousand.
int overflow(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  return overflow(depth + 1) + page[0];
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  const ssize_t n = real(fd, buffer, size);
  if (fd == 0 && n > 0 && std::getenv("K2TEST_OVERFLOW_STACK") != nullptr &&
      std::memchr(buffer, '\x01', static_cast<size_t>(n)) != nullptr) {
    return overflow(0);
  }
  return n;
}
