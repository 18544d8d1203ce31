#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace k2term {

namespace {

// Room for the crash handler's few calls, and for a sanitizer's report that it hands on to.
constexpr std::size_t stack_bytes = 64 * 1024;

}  // namespace

alternate_signal_stack::alternate_signal_stack() noexcept {
  void* memory = ::mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = stack_bytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, stack_bytes);
    return;
  }
  memory_ = memory;
}

alternate_signal_stack::~alternate_signal_stack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, stack_bytes);
}

}  // namespace k2term
