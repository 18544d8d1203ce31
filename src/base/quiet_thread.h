// Threads that never take a signal: the watcher thread alone takes them, so that a signal never
// interrupts a thread in the middle of its work and every one is handled in one place.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

#include "base/signal_stack.h"

namespace k2term {

/// Names the calling thread (at most 15 characters), so that ps -L, top and /proc tell the
/// program's threads apart.
inline void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

/// The faults a thread causes itself (a bad address, a bad instruction, ...): the kernel gives
/// them to that thread alone, and one it blocks ends the program without the crash handler.
inline sigset_t own_faults() {
  sigset_t faults;
  sigemptyset(&faults);
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigaddset(&faults, sig);
  return faults;
}

/// Starts a std::thread running body with every signal that can be blocked blocked from its
/// very first instruction, whatever the calling thread's mask, but for its own faults, which
/// the crash handler takes on the thread's alternate signal stack. Throws std::system_error
/// as std::thread does.
template <typename body_type>
std::thread start_quiet_thread(body_type&& body) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  struct restore {
    sigset_t mask;
    ~restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore_after{before};
  return std::thread([run = std::forward<body_type>(body)]() mutable {
    const alternate_signal_stack crash_stack;
    const sigset_t faults = own_faults();
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    run();
  });
}

}  // namespace k2term
