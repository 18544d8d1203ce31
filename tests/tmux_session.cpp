#include "tmux_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "pty.h"

extern char** environ;

namespace k2rig {

ran run_command(const std::vector<std::string>& argv) {
  ran r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  fd read_end(p[0]), write_end(p[1]);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // A tmux around the test run must not be mistaken for the one this test starts.
    if (!std::string_view(*e).starts_with("TMUX=")) env.emplace_back(*e);
  }
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  r.started = true;
  write_end.reset();

  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

bool tmux_installed() {
  return run_command({"tmux", "-V"}).started;
}

tmux_session::tmux_session(std::string socket, std::string name)
    : socket_(std::move(socket)), name_(std::move(name)) {}

tmux_session::~tmux_session() {
  if (started_) tmux({"kill-server"});
}

bool tmux_session::start(int columns, int rows, const std::string& command) {
  const ran r = tmux({"new-session", "-d", "-s", name_, "-x", std::to_string(columns), "-y",
                      std::to_string(rows), command});
  started_ = r.started;
  return r.started && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// tmux starts the session's command through the shell named by SHELL, or else the account's
// login shell, which for a service account is nologin: the pane would end at once, and the
// server with it.
ran tmux_session::tmux(std::vector<std::string> args) const {
  args.insert(args.begin(), {"env", "SHELL=/bin/sh", "tmux", "-S", socket_, "-f", "/dev/null"});
  return run_command(args);
}

std::string tmux_session::query(const std::string& format) const {
  std::string out = tmux({"display-message", "-p", "-t", name_, format}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void tmux_session::type(const std::string& text) const {
  tmux({"send-keys", "-t", name_, "-l", text});
}

void tmux_session::type_line(const std::string& text) const {
  type(text);
  key("Enter");
}

void tmux_session::key(const std::string& name) const {
  tmux({"send-keys", "-t", name_, name});
}

std::string tmux_session::screen() const {
  return tmux({"capture-pane", "-p", "-t", name_}).out;
}

std::string tmux_session::scrollback() const {
  return tmux({"capture-pane", "-p", "-t", name_, "-S", "-"}).out;
}

}  // namespace k2rig
