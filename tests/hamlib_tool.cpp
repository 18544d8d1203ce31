/*
 * Runs a command-line program with its standard input and output on pipes, and tells through /proc
 * whether a given process is the one listening on a port. read_more is the only reader of the
 * output pipe: it adds to pending_, from which until_prompt cuts the text before a prompt and
 * finish takes all that is left. reap collects the child and clears pid_, so the destructor and
 * terminate signal only a child that has not been waited for.
 */
#include "hamlib_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace hamlib_test {
namespace {

constexpr std::string_view prompt = "Rig command: ";

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The inodes of the sockets listening on `port` (any address), from the kernel's tables.
std::vector<std::string> listening_inodes(int port) {
  std::vector<std::string> inodes;
  char wanted[8];
  // Port 4532 gives ":11B4", the form in which the kernel's tables end a local address; the colon
  // keeps the match to a whole port number.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const bool on_port = local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0;
      if (on_port && state == "0A") inodes.push_back(inode);  // 0A: listening
    }
  }
  return inodes;
}

// A socket's link in the process's fd directory reads like socket:[48213], with the same inode
// number as the kernel's table, and that ties the listener to this process.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // The process may end while its descriptors are listed: every step takes an error code.
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may hold spaces and a ')' of its own, so the last ')' is the one that
  // ends it: in "812 (a) b) S 1" the state is the S two characters on. No text means the process
  // is gone, and Z that it ended but has not been reaped.
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ||
         text[name_end + 2] == 'Z';
}

}  // namespace

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(dirs.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // close may change errno, so it is kept for the exception that fail builds from it.
    const int error = errno;
    ::close(fd);
    errno = error;
    fail("bind loopback");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool wait_until_listening(pid_t pid, int port, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (holds_socket(pid, listening_inodes(port))) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

tool_process::tool_process(std::vector<std::string> argv) {
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  // With O_CLOEXEC the child keeps only the copies made by dup2. If it also held in[1], closing
  // input_ in finish would never show it end of file.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (error != 0) {
    pid_ = -1;
    errno = error;
    fail("posix_spawnp");
  }
}

tool_process::~tool_process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

// Waits for one chunk of output at most. False has two meanings: timed_out_ is set when the
// deadline passed, and left alone when read found end of file or an error.
bool tool_process::read_more(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  pollfd wait{output_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
    timed_out_ = true;
    return false;
  }
  std::array<char, 4096> buffer{};
  const ssize_t got = ::read(output_, buffer.data(), buffer.size());
  if (got <= 0) return false;
  pending_.append(buffer.data(), static_cast<std::size_t>(got));
  return true;
}

std::string tool_process::until_prompt(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t at = 0;
  // The whole of pending_ is searched, so a prompt split over two reads is still found. With
  // "14.0\nRig command: " at is 5: "14.0\n" is returned and 18 characters are erased.
  while ((at = pending_.find(prompt)) == std::string::npos) {
    if (!read_more(until)) return {};
  }
  std::string text = pending_.substr(0, at);
  pending_.erase(0, at + prompt.size());
  return text;
}

// Expects the previous prompt to have been read already; otherwise until_prompt finds that one and
// returns the text before it instead of this command's answer.
std::string tool_process::command(std::string_view line) {
  std::string typed(line);
  typed += '\n';
  std::string_view left = typed;
  while (!left.empty()) {
    const ssize_t put = ::write(input_, left.data(), left.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return {};
    left.remove_prefix(static_cast<std::size_t>(put));
  }
  return until_prompt();
}

std::string tool_process::finish(std::chrono::milliseconds limit) {
  ::close(input_);
  input_ = -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (read_more(until)) {
  }
  std::string text = std::move(pending_);
  pending_.clear();
  // waitpid in reap has no time limit, so it is called only when no read has timed out; after a
  // timeout the child is left for terminate or the destructor, and status_ stays as it was.
  if (!timed_out_) status_ = reap();
  return text;
}

int tool_process::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  status_ = reap();
  return status_;
}

int tool_process::reap() {
  if (pid_ <= 0) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // An exit with 2 gives 2, and an end by SIGTERM, signal 15, gives 143, as a shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hamlib_test
