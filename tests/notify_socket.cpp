/*
 * Plays the receiving end of a service notification socket for tests and picks the datagrams
 * apart. The constructor makes a private directory and binds a non-blocking datagram socket in it;
 * the destructor removes both. Every read goes through receive(), which turns one datagram into
 * one notification with its sender's pid. next() repeats it up to a deadline, and next_that() and
 * next_with() filter what next() yields, so a notice they pass over is consumed.
 */
#include "notify_socket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace k2rig {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::vector<std::string> notification::lines() const {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    out.emplace_back(rest.substr(0, end));
    // With no newline left, substr has already taken the whole rest. A final newline adds no empty
    // line: "A=1\nB=2\n" gives two lines, while a blank line in the middle is kept as an empty
    // string.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::string> notification::value(std::string_view name) const {
  for (const std::string& line : lines()) {
    // The size test comes first so that line[name.size()] exists. For "STATUS", "STATUS=ok" has
    // '=' at index 6 and gives "ok"; "STATUSES=1" has 'E' there and is passed over. The first
    // match wins.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == '=') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool notification::has(std::string_view line) const {
  for (const std::string& l : lines()) {
    if (l == line) return true;
  }
  return false;
}

notify_socket::notify_socket() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/k2term-notify.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  directory_ = pattern;
  path_ = directory_ + "/notify";

  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the terminating NUL.
  if (path_.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    fail("notify socket path");
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  // Makes the kernel attach the sender's credentials, which receive() looks for.
  const int on = 1;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    fail("SO_PASSCRED");
  }
}

notify_socket::~notify_socket() {
  socket_.reset();
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

std::optional<notification> notify_socket::receive(int timeout_ms) {
  pollfd ready{socket_.get(), POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) <= 0) return std::nullopt;
  char text[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{text, sizeof text};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return std::nullopt;
  // The sender stays 0 if no credentials message is found below.
  notification got{std::string(text, static_cast<std::size_t>(n)), 0};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      got.sender = credentials.pid;
    }
  }
  return got;
}

std::optional<notification> notify_socket::next(deadline until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The clamp matters: a negative timeout would make poll wait without limit. A deadline already
    // past still gets one look at what is waiting.
    if (auto got = receive(static_cast<int>(std::max<long long>(left.count(), 0)))) return got;
    // receive() also returns nothing when a signal interrupts poll, so only the clock ends the
    // wait.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
  }
}

std::optional<notification> notify_socket::next_that(
    const std::function<bool(const notification&)>& wanted, deadline until,
    std::vector<notification>* passed) {
  while (auto got = next(until)) {
    if (wanted(*got)) return got;
    if (passed) passed->push_back(std::move(*got));
  }
  return std::nullopt;
}

std::optional<notification> notify_socket::next_with(std::string_view line, deadline until,
                                                     std::vector<notification>* passed) {
  return next_that([line](const notification& n) { return n.has(line); }, until, passed);
}

std::vector<notification> notify_socket::read_available() {
  std::vector<notification> out;
  while (auto got = receive(0)) out.push_back(std::move(*got));
  return out;
}

}  // namespace k2rig
