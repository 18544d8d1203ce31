#include "cw/keyer_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "cw/cwdaemon_protocol.h"

namespace k2term {

struct keyer_port::reply_socket {
  std::mutex guard;
  int fd = -1;  // guarded; -1 once the port has stopped

  void send(const std::string& text, const sender_address& to) {
    const std::lock_guard lock(guard);
    if (fd < 0) return;
    // A sender that has gone just misses its reply.
    (void)::sendto(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to.address), to.length);
  }
};

namespace {

std::string sender_name(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

}  // namespace

bool keyer_port::sender_address::operator==(const sender_address& other) const {
  return length == other.length && std::memcmp(&address, &other.address, length) == 0;
}

keyer_port::keyer_port(morse_sender& sender, morse_sender::status_line status)
    : sender_(sender), status_(std::move(status)), replies_(std::make_shared<reply_socket>()) {}

keyer_port::~keyer_port() {
  stop();
}

std::string keyer_port::listen_on(const listen_address& where) {
  const std::string failure = "cannot open the keyer port " + shown_address(where) + ": ";
  if (thread_.joinable() || socket_) return failure + "it is open already";
  sockaddr_storage address{};
  const socklen_t length = socket_address(where, address);
  if (length == 0) return failure + "not an address";

  const auto fail = [&](int error) {
    socket_.reset();
    return failure + std::strerror(error);
  };
  if (!wake_.valid()) return fail(EMFILE);
  socket_.reset(::socket(where.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_) return fail(errno);
  const int on = 1;
  if (where.family == AF_INET6) {
    ::setsockopt(socket_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return fail(errno);
  }
  port_ = bound_port(socket_.get());
  failure_prefix_ = failure;
  const std::lock_guard lock(replies_->guard);
  replies_->fd = socket_.get();
  return {};
}

std::string keyer_port::start() {
  if (!socket_) return "cannot serve the keyer port: it is not open";
  if (thread_.joinable()) return failure_prefix_ + "it serves already";
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& e) {
    return failure_prefix_ + std::strerror(e.code().value());
  }
  return {};
}

void keyer_port::stop() {
  if (thread_.joinable()) {
    wake_.wake();
    thread_.join();
    wake_.drain();
  }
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
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    for (std::size_t n = 0; n < datagrams_per_round; ++n) {
      sender_address from;
      from.length = sizeof from.address;
      const ssize_t got = ::recvfrom(socket_.get(), datagram, sizeof datagram, MSG_TRUNC | MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from.address), &from.length);
      if (got < 0) break;
      const auto real_size = static_cast<std::size_t>(got);
      take(std::string_view(datagram, std::min(real_size, max_datagram)), from, real_size);
    }
  }
}

void keyer_port::take(std::string_view datagram, const sender_address& from,
                      std::size_t real_size) {
  const std::string name = sender_name(from.address);
  if (real_size > max_datagram) {
    if (!trim_told_ && status_) {
      status_("CW: a datagram of " + std::to_string(real_size) + " bytes from " + name +
              " cut to " + std::to_string(max_datagram));
    }
    trim_told_ = true;
  } else {
    trim_told_ = false;
  }

  cwdaemon_request request = read_cwdaemon_datagram(datagram);
  using kind = cwdaemon_request::kind;
  switch (request.what) {
    case kind::text: {
      morse_sender::done_call done;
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
