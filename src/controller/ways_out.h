// Every way the program ends: the quit and the end of input, the signals that end it, a
// reader of standard output gone, and a crash. Each gives the terminal and the device back
// first, and each finishes within half a second, whatever the terminal behind standard output
// does.
#pragma once

#include <chrono>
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

  /// Ends the process with status: gives the terminal and the device back, then prints
  /// last_line if the terminal takes it in time. No line of another thread follows it.
  [[noreturn]] void end_program(std::string_view last_line, int status);

  /// Ends the process as sig would, after giving the terminal and the device back.
  [[noreturn]] void end_by_signal(int sig);

  /// Signal watcher body: ends the program on the signals that end a program, and gives the
  /// terminal back on a stop, putting key mode back when continued. Never returns.
  [[noreturn]] void watch_signals();

  /// From now on a crash gives the terminal and the device back before the process dies by
  /// its signal.
  void install_crash_handlers();

  /// While on, the transmitter was keyed by the program for someone who may no longer be
  /// there (a network client, the keyer's text in the radio): every way out, crashes
  /// included, first sends the radio RX; and gives the line a moment to carry it. A
  /// transmission the operator started on the radio itself is never ended this way.
  static void unkey_on_the_way_out(bool on) noexcept;

  /// True while unkey_on_the_way_out is on.
  static bool unkeys_on_the_way_out() noexcept;

 private:
  void give_back();

  console& screen_;
  terminal_mode& terminal_;
  serial_line& line_;
  byte_trace* trace_;
};

}  // namespace k2term
