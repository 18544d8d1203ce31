// The keyboard's terminal: key mode while the program runs (a byte at a time, no echo), the
// settings it was found with on every way out, and key mode again after a stop and continue.
#pragma once

#include <termios.h>

#include <condition_variable>
#include <mutex>

namespace k2term {

/// The terminal behind the keyboard descriptor. One per program; every method may be called
/// from any thread.
class terminal_mode {
 public:
  /// fd is standard input, normally.
  explicit terminal_mode(int fd = 0);
  terminal_mode(const terminal_mode&) = delete;
  terminal_mode& operator=(const terminal_mode&) = delete;

  /// Keeps the settings found and switches into key mode: no line editing, no echo, a byte at
  /// a time, and no output flow control, so Ctrl-S cannot freeze the status lines and the
  /// quit. Keys from a file or a pipe are left as they are.
  void enter_key_mode();

  /// Gives the terminal back the settings it was found with, for good.
  void restore();

  /// A stop (Ctrl-Z): the settings found, until continued.
  void suspend();

  /// Continued after a stop, or moved to the foreground: key mode again when the program is in
  /// the foreground; in the background the terminal is the shell's, and key mode waits for the
  /// next continue. Wakes wait_for_foreground.
  void resume();

  /// True when the keyboard is a terminal.
  bool is_terminal() const;

  /// True when the terminal's foreground is another process group: a read is refused then.
  bool in_background() const;

  /// Sleeps until resume() has run, or a long while has passed (a shell that moves the
  /// program to the foreground without continuing it), whichever comes first.
  void wait_for_foreground();

  /// Gives the terminal back the settings it was found with from a signal handler: no lock,
  /// only async-signal-safe calls. Does nothing before enter_key_mode.
  static void restore_from_signal_handler() noexcept;

 private:
  void apply_key_mode_locked();
  void restore_locked();

  const int fd_;
  mutable std::mutex guard_;
  std::condition_variable resumed_;
  termios found_{};
  termios key_settings_{};
  bool is_terminal_ = false;
  bool key_mode_wanted_ = false;   // enter_key_mode ran and restore has not
  bool key_mode_applied_ = false;  // the terminal is in key mode now
  unsigned resumes_ = 0;
};

}  // namespace k2term
