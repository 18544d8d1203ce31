// The program under test as a running process: started the way an operator starts it, its
// keyboard a pseudo-terminal that is its controlling terminal, its standard output and error
// captured; objects are driven from the test's own thread.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pty.h"
#include "rig_wait.h"

namespace k2rig {

/// What k2term writes first on every line it opens, before any other byte.
inline constexpr std::string_view kStartupCommands = "AI2;K22;PC050;UP1;RC;DS;FW00001;GT;NB;KS;";

// What k2term writes first on a line that came back, and at the start with nobody at the keys:
// the same reports asked for, and questions only, so that nothing on the radio changes.
inline constexpr std::string_view kQuietGreeting = "AI2;K22;FA;FB;FR;FT;MD;FW;GT;NB;KS;";

/// A key whose command shows that the keyboard is being read: "s" sends "BG;".
inline constexpr std::string_view kSentinelKey = "s";
inline constexpr std::string_view kSentinelCommand = "BG;";

/// How the program ended, as waitpid() tells it.
struct exit_status {
  bool exited = false;  // normal exit, code valid
  int code = -1;
  bool signaled = false;  // killed by a signal, signal valid
  int signal = 0;
  bool timed_out() const { return !exited && !signaled; }
};
/// "exited with status 0", "killed by signal 9 SIGKILL", or "still running at the deadline".
std::string describe(const exit_status& s);

/// How k2term_process starts its program.
struct process_options {
  enum class input { keyboard, null, file, closed };
  std::string program;  // empty: K2TERM_BINARY
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", added to (or replacing in) the test's environment
  input stdin_from = input::keyboard;
  std::string stdin_file;  // for input::file
  /// Standard output or error not open at all when the program starts (as with `>&-`).
  bool close_stdout = false;
  bool close_stderr = false;
  /// Standard output's pipe as another program may leave it: non-blocking, and (when not 0)
  /// this many bytes deep, so a reader that pauses fills it quickly.
  bool stdout_nonblocking = false;
  int stdout_pipe_size = 0;
  /// Signals set to "ignore" before the program starts, as nohup or a non-interactive shell's
  /// background job leave them. A shell does it, so the program inherits them through exec.
  std::vector<int> ignored_signals;
  /// Runs the program as this user instead of the test's own (through setpriv, which execs it,
  /// so pid() is still the program's). Root passes TIOCEXCL and file modes; an ordinary user
  /// does not, and the files and devices the program needs must then be that user's.
  struct user {
    uid_t uid;
    gid_t gid;
  };
  std::optional<user> run_as;
};

/// A running program (k2term by default). Its standard input is the slave of a keyboard pty that
/// is its controlling terminal, so Ctrl-C written to the keyboard raises SIGINT as on a console.
/// Its standard output and error are captured by a reader thread. It writes no core file: a
/// signal that dumps core ends it all the same, and leaves nothing in the test's directory.
class k2term_process {
 public:
  explicit k2term_process(process_options opts);
  /// k2term (K2TERM_BINARY) with these arguments, keys from the keyboard pty.
  explicit k2term_process(std::initializer_list<std::string> args);
  k2term_process(const k2term_process&) = delete;
  k2term_process& operator=(const k2term_process&) = delete;
  ~k2term_process();  // SIGKILLs and reaps the child if it is still there

  pid_t pid() const { return pid_; }

  /// Index of the first stdout line at or after `from` that equals `text` / satisfies `match`;
  /// nullopt at the deadline or once stdout is closed without such a line.
  std::optional<std::size_t> wait_for_line(std::string_view text, deadline until,
                                           std::size_t from = 0);
  std::optional<std::size_t> wait_for_line_matching(
      const std::function<bool(const std::string&)>& match, deadline until, std::size_t from = 0);
  std::vector<std::string> lines() const;  // complete stdout lines so far
  std::string stdout_text() const;
  std::string stderr_text() const;
  /// True once standard error holds `text`; false at the deadline or once it is closed without.
  /// Standard error is a pipe of its own, so what the program wrote there before a stdout line
  /// may still be on its way when that line has come.
  bool wait_for_stderr(std::string_view text, deadline until);

  // Keyboard side.
  void send_keys(std::string_view bytes);
  termios keyboard_settings() const;
  const termios& keyboard_settings_at_start() const { return keyboard_at_start_; }
  /// True once ICANON and ECHO are both off on the keyboard: keys now go straight to the program.
  bool wait_for_key_mode(deadline until);

  /// Standard output as a slow or departed reader leaves it: pause_output(true) stops reading it
  /// (the pipe fills and the program's writes find no room), output_waiting() is what sits in
  /// the pipe unread, and close_output() closes our end, as `| head -1` does once it has a line.
  void pause_output(bool paused);
  std::size_t output_waiting() const;
  void close_output();
  /// The terminal hangs up: the keyboard's master closes. Keys and keyboard_settings() are
  /// gone from then on.
  void hang_up_keyboard();
  /// True when the keyboard terminal takes no output, as after a Ctrl-S with IXON on.
  bool keyboard_output_stopped() const;

  /// Reaps the child, then waits until its output pipes are drained, so the text is complete.
  exit_status wait_exit(deadline until);
  /// True once the child has ended, whatever is still unread in its output pipes.
  bool wait_ended(deadline until) const;
  void kill(int sig);

  /// Bytes the program has handed to write() so far, all its threads together, as /proc counts
  /// them: what it wrote to the line, the screen and its files (not what it sent on a socket).
  /// For an event the test cannot see from its end, as a write to a radio that is stopped.
  std::uint64_t bytes_written() const;

 private:
  void reader_loop();
  bool child_gone(int timeout_ms) const;
  void ask_reader();  // has the reader thread act on the want_ flags, and waits until it has

  pid_t pid_ = -1;
  fd pidfd_;
  bool reaped_ = false;
  exit_status status_;
  termios keyboard_at_start_{};

  fd kbd_master_;
  fd kbd_slave_;  // held to read the keyboard settings, and to keep the keyboard alive after exit
  fd out_, err_;  // our ends of the child's stdout / stderr pipes
  fd wake_r_, wake_w_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_text_, err_text_;
  std::vector<std::string> lines_;
  std::size_t line_start_ = 0;  // offset in out_text_ of the line being received
  bool out_eof_ = false, err_eof_ = false;
  // Asked of the reader thread, which owns the descriptors it polls.
  bool want_out_paused_ = false, want_out_closed_ = false, want_keyboard_hung_up_ = false;
  unsigned asked_ = 0, done_ = 0;
  std::thread reader_;
};

}  // namespace k2rig
