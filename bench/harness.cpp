/*
 * Runs a program between pseudo-terminals and pipes and observes it from outside, with each
 * deadline an absolute CLOCK_MONOTONIC time. Bytes written to the line's or the keyboard's master
 * reach the child through the slave ends; its answers come back through read_until on the line, or
 * through next_line and skip_to_line on its stdout pipe. These readers look in a pending buffer
 * first, then read, and poll only when the descriptor has nothing to give. Bytes past a match stay
 * buffered for the next call, so next_line and skip_to_line can be mixed.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace k2bench {
namespace {

// Takes the reason from errno, so it must follow the failed call directly. Where an error arrives
// as a value instead, as from netlink or posix_spawn, the caller stores it in errno first.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "k2bench: " + what);
}

int ms_until(std::int64_t deadline_ns) {
  const std::int64_t left = deadline_ns - now_ns();
  if (left <= 0) return 0;
  // Rounded up: 1,200,000 ns left gives 2 ms. Rounding down would give 0 in the last millisecond,
  // and wait_for would report a timeout too early. The cap keeps the value within poll's int.
  return static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 1'000'000));
}

// False when nothing came before the deadline.
bool wait_for(int f, short events, std::int64_t deadline_ns) {
  for (;;) {
    pollfd p{f, events, 0};
    const int r = ::poll(&p, 1, ms_until(deadline_ns));
    // Also true on a hang-up or an error, which poll reports unasked; the caller's next read or
    // write finds out which it was.
    if (r > 0) return true;
    if (r == 0) return false;
    // After a signal the loop computes the time left afresh, so interruptions do not lengthen the
    // wait.
    if (errno != EINTR) fail("poll");
  }
}

// The inodes of the TCP sockets listening on `port`, at any address, IPv4 or IPv6. Asked of the
// kernel through its socket-diagnosis netlink, which looks at the listening sockets alone:
// /proc/net/tcp walks every connection on the machine, milliseconds of system time a reading.
std::vector<std::uint32_t> listening_inodes(int port) {
  std::vector<std::uint32_t> inodes;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    const fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) fail("netlink socket");
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // A bit mask of states, one bit per state number, so this asks for listening sockets alone.
    ask.request.idiag_states = 1U << TCP_LISTEN;
    if (::send(diag.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
      fail("netlink send");
    }
    // The kernel may spread a dump over several datagrams, each holding several messages; only
    // NLMSG_DONE ends it, not an empty or short one.
    for (bool done = false; !done;) {
      alignas(nlmsghdr) char buf[16384];
      ssize_t got = ::recv(diag.get(), buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail("netlink recv");
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
          // The kernel sends the error as a negative errno value.
          errno = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
          fail("netlink socket diagnosis");
        }
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        const auto* listener = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The port arrives in network byte order. Several listeners may share it, for instance one
        // per address, so all their inodes are kept.
        if (ntohs(listener->id.idiag_sport) == port) inodes.push_back(listener->idiag_inode);
      }
    }
  }
  return inodes;
}

// True when the process pid holds one of the sockets.
bool holds_one_of(pid_t pid, const std::vector<std::uint32_t>& inodes) {
  // Error codes rather than exceptions: the process may end, or close a descriptor, while its
  // directory is being read. An entry that cannot be read gives an empty target and matches
  // nothing.
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    for (const std::uint32_t inode : inodes) {
      if (target == "socket:[" + std::to_string(inode) + "]") return true;
    }
  }
  return false;
}

// True once pid has ended, without reaping it: its owner does that.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one to count from. In "42 (a) b) Z 1" the state is two characters after it. A missing stat
  // file leaves text empty, which counts as ended.
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] == 'Z';
}

}  // namespace

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void sleep_until_ns(std::int64_t at_ns) {
  timespec at{static_cast<time_t>(at_ns / 1'000'000'000), static_cast<long>(at_ns % 1'000'000'000)};
  // The deadline is absolute, so starting again after a signal adds no drift.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

bool write_all(int f, std::string_view bytes, std::int64_t deadline_ns) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes; the rest goes round again, as does a write cut
    // short by a signal. After a false return, some of the bytes may already have been sent.
    const ssize_t n = ::write(f, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_for(f, POLLOUT, deadline_ns)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// ---- radio_line ----

radio_line::radio_line() {
  k2rig::pty_pair p = k2rig::open_pty();
  master_ = std::move(p.master);
  path_ = std::move(p.slave_path);
  termios m{};
  if (::tcgetattr(master_.get(), &m) != 0) fail("tcgetattr master");
  ::cfmakeraw(&m);
  if (::tcsetattr(master_.get(), TCSANOW, &m) != 0) fail("tcsetattr master");
  slave_ = k2rig::open_slave(path_);
  // Until k2term sets the line up: our writes must not echo back as if it had sent them.
  termios s{};
  if (::tcgetattr(slave_.get(), &s) != 0) fail("tcgetattr slave");
  ::cfmakeraw(&s);
  if (::tcsetattr(slave_.get(), TCSANOW, &s) != 0) fail("tcsetattr slave");
}

std::string radio_line::read_until(std::string_view end, std::int64_t deadline_ns) {
  char buf[4096];
  for (;;) {
    // Searching the whole buffer finds an end that two reads split, such as "B" and then "G;".
    // Whatever came before the end is returned with it, so a caller comparing the result with the
    // exact command also notices stray bytes.
    const std::size_t at = pending_.find(end);
    if (at != std::string::npos) {
      std::string got = pending_.substr(0, at + end.size());
      pending_.erase(0, got.size());
      return got;
    }
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Linux gives EIO on a master whose slave nobody has open; it is treated like an empty line,
    // not as a failure.
    if (n < 0 && errno != EAGAIN && errno != EIO) fail("read serial master");
    // On a timeout the bytes read so far stay in pending_ for a later call.
    if (!wait_for(master_.get(), POLLIN, deadline_ns)) return {};
  }
}

void radio_line::drain() {
  char buf[4096];
  while (::read(master_.get(), buf, sizeof buf) > 0) {
  }
  pending_.clear();
}

void radio_line::hang_up() {
  master_.reset();
  slave_.reset();
  pending_.clear();
}

void link_atomically(const std::string& target, const std::string& link_path) {
  // symlink refuses a name that exists, while rename replaces it atomically. So the link is made
  // beside the old one and moved over it, and the path never goes missing in between. A leftover
  // ".new" is removed first.
  const std::string tmp = link_path + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) fail("symlink " + tmp);
  if (::rename(tmp.c_str(), link_path.c_str()) != 0) fail("rename " + link_path);
}

void wait_until_serving(pid_t pid, int port, std::int64_t deadline_ns) {
  for (;;) {
    if (const auto inodes = listening_inodes(port); !inodes.empty()) {
      if (holds_one_of(pid, inodes)) return;
      throw std::runtime_error("port " + std::to_string(port) + " is another program's");
    }
    // Checked after the port, so a program already listening is accepted even when the deadline
    // has just passed. An unreaped zombie counts as ended.
    if (now_ns() > deadline_ns || has_ended(pid)) {
      throw std::runtime_error("nothing listened on port " + std::to_string(port));
    }
    sleep_until_ns(now_ns() + 1'000'000);
  }
}

// ---- k2term_child ----

k2term_child::k2term_child(const std::string& program, const std::string& device,
                           const std::vector<std::string>& options) {
  k2rig::pty_pair kbd = k2rig::open_pty();
  kbd_master_ = std::move(kbd.master);
  kbd_slave_ = k2rig::open_slave(kbd.slave_path);

  // The write ends are locals that close when the constructor returns. Only then can our read end
  // see end of output once the program is gone.
  k2rig::pipe_ends out_pipe = k2rig::open_pipe();
  out_ = std::move(out_pipe.read);
  fd out_w = std::move(out_pipe.write);
  k2rig::pipe_ends err_pipe = k2rig::open_pipe();
  err_ = std::move(err_pipe.read);
  fd err_w = std::move(err_pipe.write);
  ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  // A wide pipe: a burst's lines must not wait on our reading more than on the program.
  ::fcntl(out_.get(), F_SETPIPE_SZ, 1 << 20);

  // The file actions run in the order they are added, after the new session exists: opening the
  // slave as descriptor 0 makes it the controlling terminal, and both dup2 calls must precede the
  // closing of everything from 3 up.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // A session of its own with the keyboard as its controlling terminal, as at a console.
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise the
  // program would inherit whatever the benchmark was started with.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGTTIN, SIGTTOU, SIGTSTP})
    sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawn_file_actions_addopen(&actions, 0, kbd.slave_path.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> words{program};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(device);
  // argv points into the strings of words, which must not change or go away before the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, words[0].c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which fail reads.
    errno = rc;
    pid_ = -1;
    fail("spawn " + program);
  }
}

k2term_child::~k2term_child() {
  // Once wait_exit has reaped the program, the kernel may give its pid to another process, which
  // must not be killed here.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool k2term_child::keys(std::string_view bytes) {
  return write_all(kbd_master_.get(), bytes, now_ns() + 10'000'000'000);
}

bool k2term_child::wait_key_mode(std::int64_t deadline_ns) {
  // A terminal sends no event when its settings change: look every millisecond.
  for (;;) {
    termios t{};
    // The settings belong to the terminal, not to a descriptor, so our own slave end shows what
    // the program has set.
    if (::tcgetattr(kbd_slave_.get(), &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0) return true;
    if (now_ns() >= deadline_ns) return false;
    sleep_until_ns(now_ns() + 1'000'000);
  }
}

std::optional<std::string> k2term_child::next_line(std::int64_t deadline_ns) {
  char buf[4096];
  for (;;) {
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // End of output: a last line without a newline is not handed out.
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) fail("read stdout");
    if (!wait_for(out_.get(), POLLIN, deadline_ns)) return std::nullopt;
  }
}

std::optional<std::size_t> k2term_child::skip_to_line(std::string_view line,
                                                      std::int64_t deadline_ns) {
  // Burst output comes in big chunks: scan them in place rather than line by line.
  std::size_t others = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (std::string_view(pending_).substr(start, nl - start) == line) {
        pending_.erase(0, nl + 1);
        return others;
      }
      ++others;
    }
    // Only the unfinished tail is kept. With "CW\nUSB\nS me" buffered and neither line matching,
    // two lines are counted and "S me" waits for the next read. Erasing once per chunk avoids
    // shifting the buffer for each line.
    pending_.erase(0, start);
    const ssize_t n = ::read(out_.get(), buf.data(), buf.size());
    if (n > 0) {
      pending_.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) fail("read stdout");
    if (!wait_for(out_.get(), POLLIN, deadline_ns)) return std::nullopt;
  }
}

std::int64_t k2term_child::cpu_ns() const {
  // /proc/PID/stat counts in clock ticks of 10 ms, far too coarse for an idle program;
  // schedstat gives each thread's time on a CPU in ns. The program's threads live as long
  // as it does, so the sum over the live threads is the whole.
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  std::int64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    long long run = 0;
    // The first number in schedstat is the time spent running. A file that cannot be read adds
    // nothing to the sum.
    if (in >> run) total += run;
  }
  ::closedir(d);
  return total;
}

long k2term_child::rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    // Skips the rest of the line, so that the next word read is a key again and not a value.
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

std::optional<int> k2term_child::wait_exit(std::int64_t deadline_ns) {
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Keeps the destructor from killing and waiting again. After this the pid is no longer our
      // child, and another wait_exit would throw.
      reaped_ = true;
      return st;
    }
    if (r < 0 && errno != EINTR) fail("waitpid");
    if (now_ns() >= deadline_ns) return std::nullopt;
    sleep_until_ns(now_ns() + 1'000'000);
  }
}

spread spread_of(std::vector<std::int64_t> samples) {
  spread s;
  s.n = samples.size();
  // No samples leave all figures at zero; the indexing below needs at least one.
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.median =
      n % 2 ? static_cast<double>(samples[n / 2])
            : (static_cast<double>(samples[n / 2 - 1]) + static_cast<double>(samples[n / 2])) / 2;
  // Nearest rank: of 2000 samples the 1980th smallest, at index 1979. With 50 samples 49.5 rounds
  // up to 50, so p99 equals the maximum.
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99 = static_cast<double>(samples[std::max<std::size_t>(rank, 1) - 1]);
  s.max = static_cast<double>(samples.back());
  return s;
}

}  // namespace k2bench
