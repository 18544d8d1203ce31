// An alternate signal stack for each thread, so that a crash handler still runs when the crash
// is the thread's own stack overflowing: on the overflowed stack it would crash again at once,
// and the terminal would be left in key mode.
#pragma once

namespace k2term {

/// Gives the calling thread an alternate signal stack for as long as the object lives: make one
/// at the top of every thread's body. Without memory for it the thread runs without one.
class alternate_signal_stack {
 public:
  alternate_signal_stack() noexcept;
  ~alternate_signal_stack();
  alternate_signal_stack(const alternate_signal_stack&) = delete;
  alternate_signal_stack& operator=(const alternate_signal_stack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace k2term
