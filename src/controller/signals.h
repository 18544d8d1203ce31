// Which signals the program takes on its watcher thread, and how it lets one take its
// usual effect once the terminal and the device are safe.
#pragma once

#include <signal.h>

#include <span>
#include <string_view>

namespace k2term {

/// How the program takes a signal whose default action ends it.
enum class signal_handling {
  watched,  ///< asynchronous: taken by the watcher thread, which gives everything back first
  crash,    ///< belongs to the thread that caused it: a handler gives everything back first
};

/// One signal that ends a program by default, and how k2term takes it.
struct ending_signal {
  int number;
  std::string_view name;  ///< as kill -l names it: "HUP", "SEGV"
  signal_handling handling;
};

/// Every signal whose default action ends the process, but SIGKILL (which nothing can take) and
/// the real-time ones (all watched, as SIGRTMIN to SIGRTMAX): the one table the watcher, the crash
/// handlers and the documentation follow.
std::span<const ending_signal> ending_signals();

/// Blocks, in the calling thread and every thread it starts afterwards, the signals the
/// watcher takes: every asynchronous signal whose default action ends the process, SIGTSTP
/// and SIGCONT. A signal that the parent set to be ignored is left alone, and stays ignored
/// as it would for any program. Call it before starting any thread.
void block_watched_signals();

/// Undoes block_watched_signals, for when the watcher cannot be started: the signals then
/// keep their usual effect.
void unblock_watched_signals();

/// The set that block_watched_signals blocked, for sigwait.
const sigset_t& watched_signals();

/// True when sig's disposition was "ignore" when the program started.
bool ignored_at_start(int sig);

/// Lets sig take its default action on the calling thread: the process ends, or stops and
/// later continues. Returns when the action does not end the process.
void take_default_action(int sig);

/// Installs handler for the crash signals (signal_handling::crash in the table), which
/// belong to the thread that caused them and cannot wait for the watcher. On a crash the
/// handler runs once (it must use only async-signal-safe calls), then the signal goes on as it
/// would have without it: to a handler that was there before (a sanitizer's report), or to
/// its default action, so the process dies by that signal and a core is written where enabled.
/// The handler runs on an alternate stack where the thread has one, so that a stack overflow
/// is handled too.
void install_crash_handler(void (*handler)() noexcept);

}  // namespace k2term
