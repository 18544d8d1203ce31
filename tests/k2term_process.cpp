/*
 * Starts a program with a pseudo-terminal as its keyboard and pipes on its stdout and stderr, and
 * lets tests wait, up to a deadline, for what it prints or for its end. One reader thread drains
 * the descriptors and, under mu_, stores the text, splits stdout into lines and wakes the waiting
 * methods through cv_. Requests to that thread go the other way: a flag is set, and ask_reader
 * sends a byte down the wake pipe and waits for the answer. The child's end is watched apart from
 * this, and only wait_exit and the destructor reap it.
 */
#include "k2term_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "rig_io.h"
#include "terminal_settings.h"

extern char** environ;

namespace k2rig {

using io::fail;
using io::ms_left;

std::string describe(const exit_status& s) {
  if (s.exited) return "exited with status " + std::to_string(s.code);
  if (s.signaled) {
    const char* name = ::sigabbrev_np(s.signal);
    return "killed by signal " + std::to_string(s.signal) +
           (name ? std::string(" SIG") + name : "");
  }
  return "still running at the deadline";
}

namespace {

std::string default_program() {
#ifdef K2TERM_BINARY
  return K2TERM_BINARY;
#else
  return {};
#endif
}

struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawn_setup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~spawn_setup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
};

// No core files for the moment of a spawn. Tests end the program by SIGQUIT, SIGXCPU and SIGXFSZ,
// whose default action dumps core into the test's directory; posix_spawn has no attribute for
// limits, so the child inherits ours. Only the soft limit is lowered, so an ordinary user can
// raise it again.
class no_core_files {
 public:
  no_core_files() {
    if (::getrlimit(RLIMIT_CORE, &saved_) != 0) fail("getrlimit RLIMIT_CORE");
    const rlimit none{0, saved_.rlim_max};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) fail("setrlimit RLIMIT_CORE");
  }
  ~no_core_files() { ::setrlimit(RLIMIT_CORE, &saved_); }
  no_core_files(const no_core_files&) = delete;
  no_core_files& operator=(const no_core_files&) = delete;

 private:
  rlimit saved_{};
};

std::vector<std::string> child_environment(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '=', so with "PATH=" a new PATH replaces the inherited one but an
    // addition named PATH_X does not.
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(additions.begin(), additions.end(),
                                      [&](const std::string& a) { return a.starts_with(name); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), additions.begin(), additions.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

k2term_process::k2term_process(std::initializer_list<std::string> args)
    : k2term_process([&] {
        process_options o;
        o.args = args;
        return o;
      }()) {}

k2term_process::k2term_process(process_options opts) {
  const std::string program = opts.program.empty() ? default_program() : opts.program;
  if (program.empty()) throw std::invalid_argument("k2rig: no program to run");

  pty_pair kbd = open_pty();
  kbd_master_ = std::move(kbd.master);
  // Our own slave stays open so that the terminal's settings can be read after the program has
  // ended, and so that the master does not report a hangup when the program closes its side.
  kbd_slave_ = open_slave(kbd.slave_path);
  keyboard_at_start_ = settings_of(kbd_slave_.get());

  k2rig::pipe_ends out_pipe = k2rig::open_pipe();
  out_ = std::move(out_pipe.read);
  // The write ends are locals: the reader sees end of file only once nobody holds one, so this
  // process must not keep them past the constructor.
  fd out_w = std::move(out_pipe.write);
  if (opts.stdout_pipe_size > 0 && ::fcntl(out_w.get(), F_SETPIPE_SZ, opts.stdout_pipe_size) < 0)
    fail("F_SETPIPE_SZ");
  // O_NONBLOCK belongs to the open pipe end, so the program's copy of it has the flag too.
  if (opts.stdout_nonblocking &&
      ::fcntl(out_w.get(), F_SETFL, ::fcntl(out_w.get(), F_GETFL) | O_NONBLOCK) != 0)
    fail("F_SETFL O_NONBLOCK");
  k2rig::pipe_ends err_pipe = k2rig::open_pipe();
  err_ = std::move(err_pipe.read);
  fd err_w = std::move(err_pipe.write);
  k2rig::pipe_ends wake = k2rig::open_pipe();
  wake_r_ = std::move(wake.read);
  wake_w_ = std::move(wake.write);

  spawn_setup s;
  // A new session first: the keyboard slave, opened without O_NOCTTY by a session leader with no
  // terminal, becomes its controlling terminal with the child's group in the foreground, so a
  // Ctrl-C on the keyboard reaches it as SIGINT.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  ::posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  // An ignored signal stays ignored across exec, so these are put back to their default whatever
  // the test runner did; the trap below then ignores just the signals the options ask for.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGTTIN, SIGTTOU, SIGTSTP})
    sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigdefault(&s.attr, &defaults);

  // File actions run in the order they are added, so closefrom has to come last: the dup2 calls
  // still need the pipes' write ends.
  switch (opts.stdin_from) {
    case process_options::input::keyboard:
      ::posix_spawn_file_actions_addopen(&s.actions, 0, kbd.slave_path.c_str(), O_RDWR, 0);
      break;
    case process_options::input::null:
      ::posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case process_options::input::file:
      ::posix_spawn_file_actions_addopen(&s.actions, 0, opts.stdin_file.c_str(), O_RDONLY, 0);
      break;
    case process_options::input::closed:
      ::posix_spawn_file_actions_addclose(&s.actions, 0);
      break;
  }
  if (opts.close_stdout) {
    ::posix_spawn_file_actions_addclose(&s.actions, 1);
  } else {
    ::posix_spawn_file_actions_adddup2(&s.actions, out_w.get(), 1);
  }
  if (opts.close_stderr) {
    ::posix_spawn_file_actions_addclose(&s.actions, 2);
  } else {
    ::posix_spawn_file_actions_adddup2(&s.actions, err_w.get(), 2);
  }
  // Nothing of ours may leak in: a copy of a pty master would keep a line from hanging up.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // Each wrapper ends by exec'ing the next, so the child's pid is the program's throughout.
  std::vector<std::string> argv_s;
  if (!opts.ignored_signals.empty()) {
    std::string numbers;
    for (int sig : opts.ignored_signals) numbers += ' ' + std::to_string(sig);
    // For signals 1 and 2 the script is "trap '' 1 2; exec "$@"". The last "sh" becomes $0, so
    // "$@" starts with whatever is appended next, and the ignored signals stay ignored across
    // exec.
    argv_s = {"/bin/sh", "-c", "trap ''" + numbers + "; exec \"$@\"", "sh"};
  }
  if (opts.run_as) {
    argv_s.insert(argv_s.end(),
                  {"/usr/bin/setpriv", "--reuid=" + std::to_string(opts.run_as->uid),
                   "--regid=" + std::to_string(opts.run_as->gid), "--clear-groups", "--"});
  }
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  const std::string& first = argv_s.front();
  std::vector<std::string> env_s = child_environment(opts.env);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);

  int rc = 0;
  {
    const no_core_files no_core;
    rc = ::posix_spawn(&pid_, first.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  }
  if (rc != 0) {
    errno = rc;
    pid_ = -1;
    fail("spawn " + first);
  }
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));

  // Started last, when every descriptor it polls is in place and nothing after it can throw and
  // leave a running thread behind.
  reader_ = std::thread([this] { reader_loop(); });
}

k2term_process::~k2term_process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) {
    // A zero byte makes reader_loop return, while ask_reader sends 1. The thread has to be joined
    // before the members it uses are destroyed.
    const char stop = 0;
    while (::write(wake_w_.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
}

void k2term_process::reader_loop() {
  bool out_open = true, err_open = true, out_paused = false;
  char buf[4096];
  for (;;) {
    // poll skips negative descriptors, so a closed or paused stream keeps its slot and the indexes
    // below stay fixed.
    pollfd p[4] = {{wake_r_.get(), POLLIN, 0},
                   {kbd_master_.get(), POLLIN, 0},
                   {out_open && !out_paused ? out_.get() : -1, POLLIN, 0},
                   {err_open ? err_.get() : -1, POLLIN, 0}};
    if (::poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("k2rig: poll");
      std::abort();
    }
    if (p[0].revents) {
      char cmd = 0;
      if (::read(wake_r_.get(), &cmd, 1) != 1 || cmd == 0) return;
      std::lock_guard lock(mu_);
      out_paused = want_out_paused_;
      // The reader closes the descriptors itself, so none is closed by one thread while another
      // polls or reads it. Setting out_eof_ also releases those waiting for a line.
      if (want_out_closed_ && out_open) {
        out_.reset();
        out_open = false;
        out_eof_ = true;
      }
      if (want_keyboard_hung_up_) kbd_master_.reset();
      done_ = asked_;
      cv_.notify_all();
      // The results in p may belong to descriptors closed just above, so poll again before
      // reading.
      continue;
    }
    // Keys echoed before the program turns echo off; read so the keyboard never fills up.
    if (p[1].revents & POLLIN) {
      [[maybe_unused]] const ssize_t n = ::read(kbd_master_.get(), buf, sizeof buf);
    }
    for (int i : {2, 3}) {
      if (!p[i].revents) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 2 ? out_open : err_open) = false;
        (i == 2 ? out_eof_ : err_eof_) = true;
      } else if (i == 3) {
        err_text_.append(buf, static_cast<std::size_t>(n));
      } else {
        out_text_.append(buf, static_cast<std::size_t>(n));
        // Only finished lines are stored: "ab\ncd" at the start of the output adds "ab" and moves
        // line_start_ to 3, and "cd" waits in out_text_ for its newline.
        for (std::size_t nl; (nl = out_text_.find('\n', line_start_)) != std::string::npos;) {
          lines_.push_back(out_text_.substr(line_start_, nl - line_start_));
          line_start_ = nl + 1;
        }
      }
      cv_.notify_all();
    }
  }
}

std::optional<std::size_t> k2term_process::wait_for_line(std::string_view text, deadline until,
                                                         std::size_t from) {
  return wait_for_line_matching([text](const std::string& l) { return l == text; }, until, from);
}

std::optional<std::size_t> k2term_process::wait_for_line_matching(
    const std::function<bool(const std::string&)>& match, deadline until, std::size_t from) {
  std::unique_lock lock(mu_);
  // next keeps its place across wakeups, so each line is tested once. End of file is checked after
  // the stored lines, so a match in the last output still counts.
  std::size_t next = from;
  for (;;) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) return next;
    }
    if (out_eof_) return std::nullopt;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && next == lines_.size())
      return std::nullopt;
  }
}

bool k2term_process::wait_for_stderr(std::string_view text, deadline until) {
  std::unique_lock lock(mu_);
  // The wait also ends at end of file, so the text is looked for again to tell a match from a
  // stream that closed without it.
  return cv_.wait_until(lock, until, [&] {
    return err_text_.find(text) != std::string::npos || err_eof_;
  }) && err_text_.find(text) != std::string::npos;
}

std::vector<std::string> k2term_process::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string k2term_process::stdout_text() const {
  std::lock_guard lock(mu_);
  return out_text_;
}

std::string k2term_process::stderr_text() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

void k2term_process::ask_reader() {
  std::unique_lock lock(mu_);
  // Each request has its own ticket, so the caller returns only when the reader has seen the flags
  // set before it. The byte is written with mu_ held, but the reader takes it before locking, and
  // the wait then releases mu_.
  const unsigned ticket = ++asked_;
  const char go = 1;
  while (::write(wake_w_.get(), &go, 1) < 0 && errno == EINTR) {
  }
  cv_.wait(lock, [&] { return done_ >= ticket; });
}

// While paused, output stays in the pipe, and a program with a blocking stdout stops in write once
// the pipe is full.
void k2term_process::pause_output(bool paused) {
  {
    std::lock_guard lock(mu_);
    want_out_paused_ = paused;
  }
  ask_reader();
}

std::size_t k2term_process::output_waiting() const {
  std::lock_guard lock(mu_);
  int n = 0;
  if (!out_ || ::ioctl(out_.get(), FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

void k2term_process::close_output() {
  {
    std::lock_guard lock(mu_);
    want_out_closed_ = true;
  }
  ask_reader();
}

void k2term_process::hang_up_keyboard() {
  {
    std::lock_guard lock(mu_);
    want_keyboard_hung_up_ = true;
  }
  ask_reader();
}

bool k2term_process::keyboard_output_stopped() const {
  // A stopped terminal takes no byte at all; a running one passes this NUL to the master,
  // whose reader throws it away with the echoes.
  const char nul = 0;
  for (;;) {
    const ssize_t n = ::write(kbd_slave_.get(), &nul, 1);
    if (n == 1) return false;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN can come only from a non-blocking slave; on a blocking one this write would wait for
    // the terminal to start again.
    if (n < 0 && errno == EAGAIN) return true;
    fail("write keyboard");
  }
}

void k2term_process::send_keys(std::string_view bytes) {
  io::write_all(kbd_master_.get(), bytes, in());
}

termios k2term_process::keyboard_settings() const {
  return settings_of(kbd_slave_.get());
}

// Looks without reaping, so that wait_exit can still collect the status: the pidfd turns readable
// when the child ends, and WNOWAIT leaves it waitable. With WNOHANG waitid also returns 0 when
// nothing has ended, and only si_pid tells the two apart.
bool k2term_process::child_gone(int timeout_ms) const {
  if (reaped_) return true;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid != 0)
    return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return false;
}

bool k2term_process::wait_ended(deadline until) const {
  for (;;) {
    if (child_gone(0)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    if (left.count() <= 0) return false;
    child_gone(static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

bool k2term_process::wait_for_key_mode(deadline until) {
  // A terminal gives no event when its settings change, so look again every millisecond; the
  // look doubles as a wait for the child's exit, which ends the wait early.
  for (;;) {
    // The exit is sampled before the settings: if the child was gone by then, the settings read
    // next are final, and key mode set just before the end is not missed.
    const bool gone = child_gone(0);
    const termios t = keyboard_settings();
    if ((t.c_lflag & (ICANON | ECHO)) == 0) return true;
    if (gone || clock::now() >= until) return false;
    child_gone(1);
  }
}

exit_status k2term_process::wait_exit(deadline until) {
  while (!reaped_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno != EINTR) fail("waitpid");
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(st)) {
        status_.exited = true;
        status_.code = WEXITSTATUS(st);
      } else if (WIFSIGNALED(st)) {
        status_.signaled = true;
        status_.signal = WTERMSIG(st);
      }
      break;
    }
    if (clock::now() >= until) return {};
    // A pidfd ends the wait as soon as the child does, so it may last the rest of the time;
    // without one child_gone sleeps its whole timeout, so it gets 1 ms.
    child_gone(pidfd_ ? ms_left(until) : 1);
  }
  std::unique_lock lock(mu_);
  // The last output may still be in the pipes after the child is reaped, so wait until the reader
  // has met the end of both. If the deadline comes first, as it may with paused output, the status
  // is returned all the same.
  cv_.wait_until(lock, until, [this] { return out_eof_ && err_eof_; });
  return status_;
}

void k2term_process::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::uint64_t k2term_process::bytes_written() const {
  std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    // wchar counts the bytes passed to write calls on any descriptor, not just stdout. A file that
    // cannot be read gives 0.
    if (name == "wchar:") return value;
  }
  return 0;
}

}  // namespace k2rig
