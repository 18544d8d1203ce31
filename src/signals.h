// Which signals the program takes on its watcher thread, and how it lets one take its
// usual effect once the terminal and the device are safe.
#pragma once

#include <signal.h>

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
