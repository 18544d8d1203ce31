#include "net/rigctl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/rigctl_queries.h"
#include "net/rigctl_session.h"

namespace k2term {

namespace {

using clock_type = std::chrono::steady_clock;

// How often a waiting request looks at the line even when no reply arrives, so a line
// lost during the wait is answered before the wait is over.
constexpr std::chrono::milliseconds line_check{100};

// One read per connection per round, so a client that sends without pause gets its turn
// like the others and no more.
constexpr std::size_t read_chunk = 4096;

// With no descriptor left for a new connection the listener stays readable; it is left
// alone this long so the loop does not spin while the others are served.
constexpr std::chrono::milliseconds accept_pause{100};

struct connection {
  connection(int descriptor, rig_link& rig, rigctl_queries& queries)
      : fd(descriptor), session(rig, queries) {}
  ~connection() { ::close(fd); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  int fd;
  std::string input;
  std::string output;
  rigctl_session session;
  bool peer_done = false;  // the client sent all it will send
  bool dropped = false;
};

std::string address_text(const listen_address& where) {
  const std::string host = where.family == AF_INET6 ? "[" + where.host + "]" : where.host;
  return host + ":" + std::to_string(where.port);
}

// Writes what the socket takes now; false when the client is gone.
bool flush(connection& c) {
  while (!c.output.empty()) {
    const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.output.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void take_input(connection& c) {
  char buffer[read_chunk];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    c.input.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    c.peer_done = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    c.dropped = true;
  }
}

// Runs the client's whole lines in order until one waits for the radio.
void run_lines(connection& c, clock_type::time_point now) {
  if (c.session.waiting()) {
    if (auto answer = c.session.resume(now)) c.output += *answer;
  }
  std::size_t used = 0;
  while (!c.session.waiting() && !c.session.finished() &&
         c.output.size() <= rigctl_server::max_output) {
    const std::size_t end = c.input.find('\n', used);
    if (end == std::string::npos) break;
    if (end - used > rigctl_server::max_line) break;
    const std::string_view line(c.input.data() + used, end - used);
    used = end + 1;
    if (auto answer = c.session.run(line, now)) c.output += *answer;
  }
  c.input.erase(0, used);
  // A line longer than the bound, whole or still arriving, ends the connection: nothing a
  // client of this protocol sends comes near it.
  const std::size_t end = c.input.find('\n');
  if (std::min(end, c.input.size()) > rigctl_server::max_line) c.dropped = true;
  if (c.output.size() > rigctl_server::max_output) c.dropped = true;
}

bool finished(const connection& c) {
  if (c.dropped) return true;
  if (!c.output.empty()) return false;
  if (c.session.finished()) return true;
  return c.peer_done && !c.session.waiting() && c.input.find('\n') == std::string::npos;
}

void drain(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

rigctl_server::rigctl_server(rig_link& rig) : rig_(rig) {}

rigctl_server::~rigctl_server() {
  stop();
}

std::string rigctl_server::start(const listen_address& where) {
  if (std::string why = listen_on(where); !why.empty()) return why;
  return start();
}

std::string rigctl_server::listen_on(const listen_address& where) {
  const std::string failure = "cannot listen on " + address_text(where) + ": ";
  if (thread_.joinable() || listener_ >= 0) return failure + "the port already serves";
  sockaddr_storage address{};
  socklen_t length = 0;
  if (where.family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(where.port);
    if (::inet_pton(AF_INET6, where.host.c_str(), &in6.sin6_addr) != 1) {
      return failure + "not an IPv6 address";
    }
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(where.port);
    if (::inet_pton(AF_INET, where.host.c_str(), &in4.sin_addr) != 1) {
      return failure + "not an IPv4 address";
    }
    length = sizeof in4;
  }

  const auto fail = [&](int error) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    return failure + std::strerror(error);
  };
  listener_ = ::socket(where.family == AF_INET6 ? AF_INET6 : AF_INET,
                       SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return fail(errno);
  const int on = 1;
  // A k2term started right after another must get the port back at once, not after the
  // old connections' TIME_WAIT.
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (where.family == AF_INET6) ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail(errno);
  if (::listen(listener_, 64) != 0) return fail(errno);
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                : reinterpret_cast<sockaddr_in&>(address).sin_port);
  }
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return fail(errno);
  failure_prefix_ = failure;
  return {};
}

std::string rigctl_server::start() {
  if (listener_ < 0) return "cannot serve: not listening";
  if (thread_.joinable()) return failure_prefix_ + "the port already serves";
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& e) {
    return failure_prefix_ + std::strerror(e.code().value());
  }
  return {};
}

void rigctl_server::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void rigctl_server::serve() {
  rigctl_queries queries;
  std::vector<std::unique_ptr<connection>> clients;
  std::vector<pollfd> fds;
  const int stored = rig_.stored_fd();
  clock_type::time_point accept_again{};

  for (;;) {
    const auto now = clock_type::now();
    const bool accepting = now >= accept_again;
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({stored, static_cast<short>(stored >= 0 ? POLLIN : 0), 0});
    int timeout = accepting ? -1 : static_cast<int>(accept_pause.count());
    for (const auto& c : clients) {
      short events = 0;
      // Stop reading a client whose requests already fill its input: the socket holds
      // the rest until they are answered.
      if (!c->peer_done && c->input.size() <= max_line) events |= POLLIN;
      if (!c->output.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      if (c->session.waiting()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->session.deadline() - now);
        const int wait =
            static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), line_check).count());
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[2].revents & POLLIN) drain(stored);

    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_again = clock_type::now() + accept_pause;
          }
          break;
        }
        if (clients.size() >= max_clients) {
          ::close(fd);
          continue;
        }
        clients.push_back(std::make_unique<connection>(fd, rig_, queries));
      }
    }

    const auto after = clock_type::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      connection& c = *clients[i];
      // Connections accepted in this round have no entry yet.
      const short revents = i + 3 < fds.size() ? fds[i + 3].revents : 0;
      if (revents & POLLIN) {
        take_input(c);
      } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        c.dropped = true;
      }
      if (!c.dropped) run_lines(c, after);
      if (!c.dropped && !flush(c)) c.dropped = true;
    }
    std::erase_if(clients, [](const auto& c) { return finished(*c); });
  }
}

}  // namespace k2term
