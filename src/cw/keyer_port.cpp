/*
 * Receives keyer datagrams on a thread of its own and turns each into a call on the Morse sender.
 * listen_on binds the socket, start runs serve on it, and serve passes what it reads to take,
 * which acts on the parsed request. A reply request is kept until the same address sends text,
 * then travels with that text as its completion call. That call may run on another thread and
 * outlive the port, so it reaches the socket only through the shared, locked reply_socket.
 */
#include "cw/keyer_port.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "cw/cwdaemon_protocol.h"

namespace k2term {

struct keyer_port::reply_socket {
  std::mutex guard;
  int fd = -1;  // guarded; -1 once the port has stopped

  void send(const std::string& text, const sender_address& to) {
    // Held across sendto, so stop cannot close the descriptor in the middle of a reply;
    // MSG_DONTWAIT keeps the hold short.
    const std::lock_guard lock(guard);
    if (fd < 0) return;
    // A sender that has gone just misses its reply.
    (void)::sendto(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to.address), to.length);
  }
};

namespace {

std::string more_cut(std::uint64_t n) {
  return "CW: " + counted(n, "more datagram") + " cut to " +
         std::to_string(keyer_port::max_datagram) + " bytes";
}

}  // namespace

bool keyer_port::sender_address::operator==(const sender_address& other) const {
  // Only the bytes in use are compared. The port is among them, so two programs on one host are
  // two senders.
  return length == other.length && std::memcmp(&address, &other.address, length) == 0;
}

keyer_port::keyer_port(morse_sender& sender, morse_sender::status_line status)
    : sender_(sender),
      status_(std::move(status)),
      replies_(std::make_shared<reply_socket>()),
      cuts_told_(more_cut) {}

keyer_port::~keyer_port() {
  stop();
}

std::string keyer_port::listen_on(const listen_address& where) {
  const std::string failure = "cannot open the keyer port " + shown_address(where) + ": ";
  if (thread_.joinable() || socket_) return failure + "it is open already";
  if (!wake_.valid()) return failure + std::strerror(EMFILE);
  if (std::string why = open_server_socket(where, SOCK_DGRAM, socket_); !why.empty()) {
    return failure + why;
  }
  // Asked of the socket, because a requested port 0 is replaced by one the system picks.
  port_ = bound_port(socket_.get());
  failure_prefix_ = failure;
  const std::lock_guard lock(replies_->guard);
  replies_->fd = socket_.get();
  return {};
}

std::string keyer_port::start() {
  if (!socket_) return "cannot serve the keyer port: it is not open";
  if (thread_.joinable()) return failure_prefix_ + "it serves already";
  if (std::string why = start_server_thread(thread_, "keyer", [this] { serve(); }); !why.empty()) {
    return failure_prefix_ + why;
  }
  return {};
}

void keyer_port::stop() {
  // The thread ends first, as it uses the socket and the reply requests without a lock. The
  // descriptor is then withdrawn under the guard before it is closed: a late reply could otherwise
  // go out on a reused number.
  stop_server_thread(thread_, wake_);
  {
    const std::lock_guard lock(replies_->guard);
    replies_->fd = -1;
  }
  socket_.reset();
  reply_requests_.clear();
}

void keyer_port::serve() {
  // MSG_TRUNC has the size of a longer datagram told, though only this much of it is read.
  char datagram[max_datagram];
  for (;;) {
    pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
    // Waits without limit unless a count of cut datagrams is due to be shown.
    int timeout = -1;
    if (const auto due = cuts_told_.deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - status_throttle::clock::now());
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning at 0; an overdue line gives 0,
      // since a negative timeout would block forever.
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    // Looked at before the socket, so a stop goes ahead of waiting datagrams.
    if (fds[0].revents != 0) return;
    if (const auto line = cuts_told_.due(status_throttle::clock::now()); line && status_) {
      status_(*line);
    }
    for (std::size_t n = 0; n < datagrams_per_round; ++n) {
      sender_address from;
      // Set anew for each datagram, because recvfrom overwrites it with the size of the address it
      // stored.
      from.length = sizeof from.address;
      const ssize_t got =
          ::recvfrom(socket_.get(), datagram, sizeof datagram, MSG_TRUNC | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from.address), &from.length);
      if (got < 0) break;
      const auto real_size = static_cast<std::size_t>(got);
      // The told size can exceed the buffer: for 3000 bytes the view covers 1024, and 3000 is
      // passed on for the status line.
      take(std::string_view(datagram, std::min(real_size, max_datagram)), from, real_size);
    }
  }
}

void keyer_port::take(std::string_view datagram, const sender_address& from,
                      std::size_t real_size) {
  const std::string name = shown_address(from.address);
  if (real_size > max_datagram) {
    auto line = cuts_told_.pass("CW: a datagram of " + std::to_string(real_size) + " bytes from " +
                                    name + " cut to " + std::to_string(max_datagram),
                                status_throttle::clock::now());
    if (line && status_) status_(*line);
  }

  cwdaemon_request request = read_cwdaemon_datagram(datagram);
  using kind = cwdaemon_request::kind;
  switch (request.what) {
    case kind::text: {
      morse_sender::done_call done;
      // An earlier ESC h with "OK" from this address makes the reply "hOK" and a line end. The
      // request is used up by this one text.
      const auto waiting = std::find_if(reply_requests_.begin(), reply_requests_.end(),
                                        [&](const reply_request& r) { return r.to == from; });
      if (waiting != reply_requests_.end()) {
        // As cwdaemon answers it, with a line end after the text.
        done = [socket = replies_, to = waiting->to,
                text = "h" + waiting->text + "\r\n"](bool taken) {
          if (taken) socket->send(text, to);  // only text that went is answered
        };
        reply_requests_.erase(waiting);
      }
      sender_.send(request.text, name, std::move(done));
      break;
    }
    case kind::speed:
      sender_.set_speed(request.wpm);
      break;
    case kind::abort:
      sender_.abort();
      break;
    case kind::reset:
      sender_.reset_speed();
      break;
    case kind::reply: {
      // One request per sender: a newer one replaces the older and goes to the back, which keeps
      // the oldest at the front for the limit below.
      std::erase_if(reply_requests_, [&](const reply_request& r) { return r.to == from; });
      if (reply_requests_.size() >= max_reply_requests)
        reply_requests_.erase(reply_requests_.begin());
      reply_requests_.push_back({from, std::move(request.reply)});
      break;
    }
    case kind::ignored:
      break;
  }
}

}  // namespace k2term
