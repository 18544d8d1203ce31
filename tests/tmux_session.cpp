#include "tmux_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "pty.h"

extern char** environ;

namespace k2rig {

// A process can end between the open and the read, and the read then fails with ESRCH, which a
// stream would turn into an exception.
std::string proc_text(const std::string& path) {
  fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n == 0 ? text : std::string();
    }
  }
}

char process_state(pid_t pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X' ? 0 : state;
}

pid_t child_of(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    const std::string stat = proc_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// That shell (dash on Debian) does not save and restore the terminal around its jobs as bash
// does, so what the terminal looks like after a stop is the program's own doing.
bool start_shell(tmux_session& tmux) {
  return tmux.start(200, 50, "exec env -u ENV PS1='k2$ ' sh -i");
}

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
