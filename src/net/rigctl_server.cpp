#include "net/rigctl_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/rigctl_session.h"
#include "net/rigctl_turns.h"

namespace k2term {

namespace {

using clock_type = std::chrono::steady_clock;

// How often a waiting request looks at the line even when no reply arrives, so a line
// lost during the wait is answered before the wait is over.
constexpr std::chrono::milliseconds line_check{100};

// One read per connection per round, so a client that sends without pause gets its turn
// like the others and no more.
constexpr std::size_t read_chunk = 4096;

// Answers go to the socket as soon as this much is waiting, so that a long run of pipelined
// requests is answered as it goes rather than built up whole first.
constexpr std::size_t flush_at = 4096;

// With no descriptor left for a new connection the listener stays readable; it is left
// alone this long so the loop does not spin while the others are served.
constexpr std::chrono::milliseconds accept_pause{100};

struct connection {
  connection(unique_fd descriptor, std::string name, rig_link& rig, rigctl_turns& turns,
             transmit_guard& transmit, morse_link* morse)
      : fd(std::move(descriptor)),
        peer(std::move(name)),
        session(rig, turns, {peer, &transmit, morse}) {}

  unique_fd fd;
  std::string peer;  // "ADDRESS:PORT", as the byte trace and the operator name the client
  std::string input;
  std::string output;
  rigctl_session session;
  bool peer_done = false;  // the client sent all it will send
  bool dropped = false;
};

// Writes what the socket takes now; false when the client is gone.
bool flush(connection& c) {
  while (!c.output.empty()) {
    const ssize_t n =
        ::send(c.fd.get(), c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.output.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

void take_input(connection& c) {
  char buffer[read_chunk];
  const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    c.input.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    c.peer_done = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    c.dropped = true;
  }
}

// A request line ends at LF, CR or CR LF; the LF of a CR LF then ends an empty line, which
// is no request.
std::size_t line_end(const std::string& input, std::size_t from) {
  return input.find_first_of("\r\n", from);
}

void answer(connection& c, rig_link& rig, const std::string& text) {
  if (text.empty()) return;
  rig.trace_client(c.peer, false, text);
  c.output += text;
  if (c.output.size() >= flush_at && !flush(c)) c.dropped = true;
}

// Runs the client's whole lines in order until one waits for the radio, answering each as
// it goes. A client that leaves more than max_output of answers unread is dropped.
void run_lines(connection& c, rig_link& rig, clock_type::time_point now) {
  if (c.session.waiting()) {
    if (auto text = c.session.resume(now)) answer(c, rig, *text);
  }
  std::size_t used = 0;
  while (!c.dropped && !c.session.waiting() && !c.session.finished() &&
         c.output.size() <= rigctl_server::max_output) {
    const std::size_t end = line_end(c.input, used);
    if (end == std::string::npos) break;
    if (end - used > rigctl_server::max_line) break;
    const std::string_view line(c.input.data() + used, end - used);
    used = end + 1;
    if (rigctl::is_blank(line)) continue;
    rig.trace_client(c.peer, true, line);
    if (auto text = c.session.run(line, now)) answer(c, rig, *text);
  }
  c.input.erase(0, used);
  // A line longer than the bound, whole or still arriving, ends the connection: nothing a
  // client of this protocol sends comes near it.
  if (std::min(line_end(c.input, 0), c.input.size()) > rigctl_server::max_line) c.dropped = true;
  if (!c.dropped && !flush(c)) c.dropped = true;
  if (c.output.size() > rigctl_server::max_output) c.dropped = true;
}

bool finished(const connection& c) {
  if (c.dropped) return true;
  if (!c.output.empty()) return false;
  if (c.session.finished()) return true;
  return c.peer_done && !c.session.waiting() && line_end(c.input, 0) == std::string::npos;
}

void drain(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

rigctl_server::rigctl_server(rig_link& rig, marker_ledger* markers, rigctl_server_options options)
    : rig_(rig),
      own_markers_(markers == nullptr ? std::make_unique<marker_ledger>(rig) : nullptr),
      markers_(markers == nullptr ? *own_markers_ : *markers),
      options_(options) {}

rigctl_server::~rigctl_server() {
  stop();
}

std::string rigctl_server::start(const listen_address& where) {
  if (std::string why = listen_on(where); !why.empty()) return why;
  return start();
}

std::string rigctl_server::listen_on(const listen_address& where) {
  const std::string failure = "cannot listen on " + shown_address(where) + ": ";
  if (thread_.joinable() || listener_) return failure + "the port already serves";
  if (std::string why = open_server_socket(where, SOCK_STREAM, listener_); !why.empty()) {
    return failure + why;
  }
  port_ = bound_port(listener_.get());
  wake_.emplace();
  if (!wake_->valid()) {
    const int error = errno;
    listener_.reset();
    wake_.reset();
    return failure + std::strerror(error);
  }
  failure_prefix_ = failure;
  return {};
}

std::string rigctl_server::start() {
  if (!listener_) return "cannot serve: not listening";
  if (thread_.joinable()) return failure_prefix_ + "the port already serves";
  if (std::string why = start_server_thread(thread_, "network", [this] { serve(); });
      !why.empty()) {
    return failure_prefix_ + why;
  }
  return {};
}

void rigctl_server::stop() {
  if (wake_) stop_server_thread(thread_, *wake_);
  listener_.reset();
  wake_.reset();
}

void rigctl_server::serve() {
  rigctl_turns turns(rig_, markers_);
  transmit_guard transmit(rig_, turns, options_.tx_timeout);
  std::vector<std::unique_ptr<connection>> clients;
  std::vector<pollfd> fds;
  const int stored = rig_.stored_fd();
  clock_type::time_point accept_again{};
  std::size_t clients_told = 0;
  const auto tell_clients = [&] {
    if (clients.size() == clients_told) return;
    clients_told = clients.size();
    rig_.clients_connected(clients_told);
  };

  for (;;) {
    if (options_.on_turn) options_.on_turn();
    const auto now = clock_type::now();
    const bool accepting = now >= accept_again;
    fds.clear();
    fds.push_back({wake_->read_fd(), POLLIN, 0});
    fds.push_back({listener_.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({stored, static_cast<short>(stored >= 0 ? POLLIN : 0), 0});
    std::optional<clock_type::time_point> wake_at = turns.deadline();
    const auto wake_by = [&](clock_type::time_point until) {
      wake_at = wake_at ? std::min(*wake_at, until) : until;
    };
    if (!accepting) wake_by(accept_again);
    if (options_.turn_period) wake_by(now + *options_.turn_period);
    // The time-out of a transmission: the thread sleeps until then.
    if (const auto until = transmit.deadline()) wake_by(*until);
    bool any_waiting = turns.on_line();
    for (const auto& c : clients) {
      short events = 0;
      // Stop reading a client whose requests already fill its input: the socket holds
      // the rest until they are answered.
      if (!c->peer_done && c->input.size() <= max_line) events |= POLLIN;
      if (!c->output.empty()) events |= POLLOUT;
      fds.push_back({c->fd.get(), events, 0});
      any_waiting = any_waiting || c->session.waiting();
      if (const auto until = c->session.deadline()) wake_by(*until);
    }
    if (any_waiting) wake_by(now + line_check);
    int timeout = -1;
    if (wake_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // The system refuses the one call the port waits in (more descriptors than the
      // process may have, no memory): the port cannot go on, and the operator is told
      // rather than left with clients that are never answered.
      const int error = errno;
      rig_.show_status("Network port stopped: cannot wait for clients: " +
                       std::string(std::strerror(error)));
      listener_.reset();  // new clients are refused, not left waiting
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[2].revents & POLLIN) drain(stored);

    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        unique_fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_again = clock_type::now() + accept_pause;
          }
          break;
        }
        if (clients.size() >= max_clients) continue;  // closed at once
        // An answer goes out the moment it is ready, not when the previous one is
        // acknowledged: requests come two or more to a packet.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients.push_back(std::make_unique<connection>(std::move(fd), shown_address(address), rig_,
                                                       turns, transmit, options_.morse));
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
    }
    // The text on the line may be answered; then the port's own unkeying and every client
    // waiting on the radio look again, and the next text in the queue goes out.
    turns.update(after);
    transmit.update(after);
    for (const auto& c : clients) {
      if (!c->dropped) run_lines(*c, rig_, after);
    }
    // A connection that ends, however it ends, takes its transmission with it.
    std::erase_if(clients, [&](const auto& c) {
      if (!finished(*c)) return false;
      transmit.gone(c->peer, c->session.keying_on_line());
      return true;
    });
    tell_clients();
    turns.update(after);
  }
  clients.clear();
  tell_clients();
  transmit.stopping();
}

}  // namespace k2term
