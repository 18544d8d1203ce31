// A tmux server of the test's own, for tests that need a real terminal emulator in front of a
// program: a shell with job control, a full-screen logger. It runs on a socket the test names,
// apart from any tmux the tests themselves run in.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace k2rig {

// What a command run to its end did.
struct ran {
  bool started = false;
  int status = -1;  // as waitpid gives it
  std::string out;  // standard output and error together
};

// Runs `argv` (looked up on PATH) to its end with its output captured, standard input from
// /dev/null and none of the test's other descriptors; TMUX is taken out of its environment.
ran run_command(const std::vector<std::string>& argv);

// True when tmux can be run at all.
bool tmux_installed();

class tmux_session {
 public:
  // `socket` is the server's socket, in a directory the test owns; `name` the one session's.
  tmux_session(std::string socket, std::string name);
  ~tmux_session();  // ends the server, and with it what runs in the session
  tmux_session(const tmux_session&) = delete;
  tmux_session& operator=(const tmux_session&) = delete;

  // Starts the session, `columns` by `rows`, running `command` through /bin/sh.
  bool start(int columns, int rows, const std::string& command);

  // tmux itself, on this server, with no configuration file of the user's.
  ran tmux(std::vector<std::string> args) const;
  // The session's value of a format such as "#{pane_pid}", without the newline.
  std::string query(const std::string& format) const;
  // Keys: text typed as it stands, then Enter for type_line; a key by its tmux name ("C-z").
  void type(const std::string& text) const;
  void type_line(const std::string& text) const;
  void key(const std::string& name) const;
  // What the pane shows now; with its history too.
  std::string screen() const;
  std::string scrollback() const;

 private:
  std::string socket_;
  std::string name_;
  bool started_ = false;
};

// A /proc file's text, or "" once the process is gone.
std::string proc_text(const std::string& path);

// The scheduling state letter of a process ('T' when stopped), or 0 when it is gone.
char process_state(pid_t pid);

// A child of `parent`, found by its parent id in /proc, or -1.
pid_t child_of(pid_t parent);

// Starts `tmux` with one interactive POSIX shell with job control, prompt "k2$ ".
bool start_shell(tmux_session& tmux);

}  // namespace k2rig
