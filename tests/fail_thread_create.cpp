// Preloaded into k2term to make its Nth pthread_create fail with EAGAIN (N from
// K2TEST_FAIL_THREAD), so the tests can drive the program's thread-failure paths for real.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<int> calls{0};

}  // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
  static const create_fn real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  static const int fail_at = [] {
    const char* n = std::getenv("K2TEST_FAIL_THREAD");
    return n ? std::atoi(n) : 0;
  }();
  if (++calls == fail_at) return EAGAIN;
  return real(thread, attr, start, arg);
}
