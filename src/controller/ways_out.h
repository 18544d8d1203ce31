// Every way the program ends: the quit and the end of input, the signals that end it, a
// reader of standard output gone, and a crash. Each closes the radio's line to every command
// but its own unkey, gives the device and the terminal back, and finishes within half a second,
// whatever the terminal behind standard output does.
//
// Who decides the end: the keyboard thread (ESC x, the end of input), the watcher thread (the
// signals, and an end asked for by a part that found one: standard output's reader gone), a
// thread that failed to start (main), and a crash handler. Nothing a way out calls can call
// back into a way out: a part that finds an end while it works asks the watcher, and returns.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace k2term {

class byte_trace;
class console;
class serial_line;
class terminal_mode;

/// How long a way out may take in all, from its first step to the end of the process.
inline constexpr std::chrono::milliseconds way_out_patience{450};

/// The ways out of the program. One per program, made by main before any thread but the
/// signal watcher runs. All three may outlive the program's threads: nothing is destroyed on
/// a way out.
class ways_out {
 public:
  /// trace may be null.
  ways_out(console& screen, terminal_mode& terminal, serial_line& line, byte_trace* trace);
  ways_out(const ways_out&) = delete;
  ways_out& operator=(const ways_out&) = delete;

  /// Ends the process with status: closes the line (unkeying the radio first when it is held
  /// for someone else), gives the device and the terminal back, then prints last_line if the
  /// terminal takes it in time. No line of another thread follows it.
  [[noreturn]] void end_program(std::string_view last_line, int status);

  /// Ends the process as sig would, after the same duties as end_program.
  [[noreturn]] void end_by_signal(int sig);

  /// Has the watcher end the program as sig would, and returns at once: for a part that finds
  /// an end while it works (standard output's reader gone), perhaps inside a way out already
  /// under way, which then simply goes on. Async-signal-safe. Without a watcher it does nothing:
  /// the program then ends by the keys.
  void ask_to_end_by(int sig) noexcept;

  /// Signal watcher body: ends the program on the signals that end a program and on ends asked
  /// for, and gives the terminal back on a stop (unkeying the radio first when it is held for
  /// someone else, who cannot be served while the program is stopped), putting key mode back
  /// when continued. Never returns.
  [[noreturn]] void watch_signals();

  /// Called on the watcher's thread when a stop has unkeyed the radio, before the program stops:
  /// whatever keyed it for someone else lets go (the CW sender drops the text that waits).
  void on_stop_unkeyed(std::function<void()> action);

  /// Called by every way out but a crash once the radio and the terminal are given back, before
  /// the last line: for the service manager, told that the program ends by itself. It may wait a
  /// moment, never for the terminal.
  void on_end(std::function<void()> action);

  /// From now on a crash gives the terminal and the device back before the process dies by
  /// its signal.
  void install_crash_handlers();

  /// While on, the transmitter was keyed by the program for someone who may no longer be
  /// there (a network client, the keyer's text in the radio): every way out, crashes
  /// included, first sends the radio RX; and gives the line a moment to carry it, and so does
  /// a stop. A transmission the operator started on the radio itself is never ended this way.
  /// Set it before the command that keys the radio goes to the line.
  static void unkey_on_the_way_out(bool on) noexcept;

  /// True while unkey_on_the_way_out is on.
  static bool unkeys_on_the_way_out() noexcept;

  /// How many times a stop has unkeyed the radio: whoever held the transmitter holds it no
  /// longer once this has grown.
  static std::uint64_t stop_unkeys() noexcept;

 private:
  void begin_the_end();
  void give_back(std::chrono::steady_clock::time_point deadline);
  bool unkey_for_stop();

  console& screen_;
  terminal_mode& terminal_;
  serial_line& line_;
  byte_trace* trace_;
  std::function<void()> stop_unkeyed_;
  std::function<void()> ending_;
  std::atomic<int> asked_signal_{0};
  std::atomic<bool> watching_{false};
  pthread_t watcher_{};
};

}  // namespace k2term
