#include "controller/signals.h"

#include <pthread.h>

#include <cstddef>
#include <iterator>
#include <mutex>

namespace k2term {

namespace {

// Asynchronous signals whose default action ends the process. The synchronous ones
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) belong to the thread that
// caused them and cannot wait for a watcher.
constexpr int ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                  SIGUSR1,   SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

struct signal_table {
  sigset_t watched;
  sigset_t ignored;
};

bool was_ignored(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Read once, before any thread can change a disposition.
const signal_table& table() {
  static const signal_table t = [] {
    signal_table made{};
    sigemptyset(&made.watched);
    sigemptyset(&made.ignored);
    const auto consider = [&](int sig) {
      if (was_ignored(sig)) {
        sigaddset(&made.ignored, sig);
      } else {
        sigaddset(&made.watched, sig);
      }
    };
    for (const int sig : ending_signals) consider(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) consider(sig);
    consider(SIGTSTP);
    sigaddset(&made.watched, SIGCONT);  // continuing cannot be ignored, only noticed
    return made;
  }();
  return t;
}

}  // namespace

void block_watched_signals() {
  pthread_sigmask(SIG_BLOCK, &table().watched, nullptr);
}

void unblock_watched_signals() {
  pthread_sigmask(SIG_UNBLOCK, &table().watched, nullptr);
}

const sigset_t& watched_signals() {
  return table().watched;
}

bool ignored_at_start(int sig) {
  return sigismember(&table().ignored, sig) == 1;
}

void take_default_action(int sig) {
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  ::sigaction(sig, &usual, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

namespace {

constexpr int crash_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void (*crash_cleanup)() noexcept = nullptr;
struct sigaction before_crash[sizeof crash_signals / sizeof crash_signals[0]];

void on_crash(int sig, siginfo_t* info, void* context) {
  static volatile sig_atomic_t cleaning = 0;
  if (cleaning == 0) {
    cleaning = 1;
    if (crash_cleanup != nullptr) crash_cleanup();
  }
  for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
    if (crash_signals[i] != sig) continue;
    const struct sigaction& old = before_crash[i];
    if (old.sa_handler == SIG_DFL) break;  // already back, since SA_RESETHAND
    ::sigaction(sig, &old, nullptr);
    if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
      old.sa_sigaction(sig, info, context);
      return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      old.sa_handler(sig);
      return;
    }
  }
  // With the default action back, the signal raised here is taken as soon as the handler
  // returns; a fault also comes back by itself when the faulting instruction runs again.
  ::raise(sig);
}

}  // namespace

void install_crash_handler(void (*handler)() noexcept) {
  crash_cleanup = handler;
  for (std::size_t i = 0; i < std::size(crash_signals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    // The default action is back as the handler starts, so whatever happens in it, the
    // signal raised again (or the fault met again) ends the process.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(crash_signals[i], &action, &before_crash[i]);
  }
}

}  // namespace k2term
