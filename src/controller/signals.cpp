#include "controller/signals.h"

#include <pthread.h>

#include <cstddef>
#include <iterator>
#include <mutex>

namespace k2term {

namespace {

using enum signal_handling;

// The synchronous ones belong to the thread that caused them and cannot wait for a watcher;
// sent with kill, they are taken the same way. SIGXCPU and SIGXFSZ come from the kernel for the
// whole process (a CPU limit) or for a thread that has them blocked (a file size limit, where the
// write then fails with EFBIG instead), so the watcher takes them.
constexpr ending_signal table_of_endings[] = {
    {SIGHUP, "HUP", watched},   {SIGINT, "INT", watched},       {SIGQUIT, "QUIT", watched},
    {SIGTERM, "TERM", watched}, {SIGPIPE, "PIPE", watched},     {SIGUSR1, "USR1", watched},
    {SIGUSR2, "USR2", watched}, {SIGALRM, "ALRM", watched},     {SIGXCPU, "XCPU", watched},
    {SIGXFSZ, "XFSZ", watched}, {SIGVTALRM, "VTALRM", watched}, {SIGPROF, "PROF", watched},
    {SIGIO, "IO", watched},     {SIGPWR, "PWR", watched},       {SIGSTKFLT, "STKFLT", watched},
    {SIGSEGV, "SEGV", crash},   {SIGABRT, "ABRT", crash},       {SIGBUS, "BUS", crash},
    {SIGFPE, "FPE", crash},     {SIGILL, "ILL", crash},         {SIGSYS, "SYS", crash},
    {SIGTRAP, "TRAP", crash},
};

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
    for (const ending_signal& e : table_of_endings) {
      if (e.handling == watched) consider(e.number);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) consider(sig);
    consider(SIGTSTP);
    sigaddset(&made.watched, SIGCONT);  // continuing cannot be ignored, only noticed
    return made;
  }();
  return t;
}

}  // namespace

std::span<const ending_signal> ending_signals() {
  return table_of_endings;
}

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

void (*crash_cleanup)() noexcept = nullptr;
// What each signal of the table had before the crash handler; only the crash ones are used.
struct sigaction before_crash[std::size(table_of_endings)];

void on_crash(int sig, siginfo_t* info, void* context) {
  static volatile sig_atomic_t cleaning = 0;
  if (cleaning == 0) {
    cleaning = 1;
    if (crash_cleanup != nullptr) crash_cleanup();
  }
  for (std::size_t i = 0; i < std::size(table_of_endings); ++i) {
    if (table_of_endings[i].number != sig) continue;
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
  for (std::size_t i = 0; i < std::size(table_of_endings); ++i) {
    if (table_of_endings[i].handling != crash) continue;
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    // The default action is back as the handler starts, so whatever happens in it, the
    // signal raised again (or the fault met again) ends the process.
    // SA_ONSTACK: on a thread's alternate stack, so that a stack overflow is handled too.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(table_of_endings[i].number, &action, &before_crash[i]);
  }
}

}  // namespace k2term
