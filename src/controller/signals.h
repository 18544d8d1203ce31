// Which signals the program takes on its watcher thread, and how it lets one take its
// usual effect once the terminal and the device are safe.
#pragma once

#include <signal.h>

namespace k2term {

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

/// Installs handler for the crash signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL), which
/// belong to the thread that caused them and cannot wait for the watcher. On a crash the
/// handler runs once (it must use only async-signal-safe calls), then the signal goes on as it
/// would have without it: to a handler that was there before (a sanitizer's report), or to
/// its default action, so the process dies by that signal and a core is written where enabled.
void install_crash_handler(void (*handler)() noexcept);

}  // namespace k2term
