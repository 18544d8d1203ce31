/*
 * Turns an option's text into a checked address, and that address into a bound socket with a
 * thread to serve it. parse_listen_address settles family, host, port and loopback;
 * open_server_socket passes the result through socket_address to bind, and bound_port then tells
 * which port was obtained. Failures come back as text for the operator rather than as exceptions,
 * an empty string meaning success. The thread helpers work as a pair around one wake pipe, which
 * the caller owns and the thread's body has to watch.
 */
#include "base/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/quiet_thread.h"

namespace k2term {

namespace {

// Five digits at most keep value from overflowing: "99999" still fits and is then refused by the
// range check. Leading zeros pass, so "00080" is 80.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

listen_address_or_error bad(std::string why) {
  return {std::nullopt, std::move(why)};
}

}  // namespace

listen_address_or_error parse_listen_address(const char* value, std::string_view option,
                                             std::uint16_t default_port) {
  listen_address where;
  where.family = AF_INET;
  where.port = default_port;
  if (value == nullptr) return {where, {}};
  const std::string name(option);

  const std::string_view text(value);
  std::string_view host;
  std::string_view port = text;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The length is tested before the character after the bracket is read, so "[::1]" without a
    // port is refused here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad(name + ": an IPv6 address is written [ADDRESS]:PORT, not '" + std::string(text) +
                 "'");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // Remembered because the host alone cannot tell: "[]:80" has an empty host too, but must fail
    // as IPv6 instead of passing for a bare port.
    bracketed = true;
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon makes "::1:80" the host "::1", which then fails as IPv4 with the
    // hint about brackets.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  const auto number = port_number(port);
  if (!number) {
    return bad(name + ": the port must be a number from 1 to 65535, not '" + std::string(port) +
               "'");
  }
  where.port = *number;
  // Only a port that is the whole text means loopback. In ":4532" the port has 4 characters and
  // the text 5, so the empty host goes on to be refused below.
  if (host.empty() && !bracketed && port.size() == text.size()) return {where, {}};

  where.host = std::string(host);
  if (bracketed) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, where.host.c_str(), &address) != 1) {
      return bad(name + ": '" + where.host + "' is not an IPv6 address");
    }
    where.family = AF_INET6;
    where.loopback = IN6_IS_ADDR_LOOPBACK(&address);
  } else {
    in_addr address{};
    if (::inet_pton(AF_INET, where.host.c_str(), &address) != 1) {
      return bad(name + ": '" + where.host +
                 "' is not an IPv4 address (an IPv6 address goes in brackets)");
    }
    where.loopback = (ntohl(address.s_addr) >> 24) == 127;
  }
  return {where, {}};
}

socklen_t socket_address(const listen_address& where, sockaddr_storage& address) {
  // Zeroed first, so the fields not set below, such as the IPv6 scope and flow label, are 0.
  address = {};
  if (where.family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(where.port);
    if (::inet_pton(AF_INET6, where.host.c_str(), &in6.sin6_addr) != 1) return 0;
    return sizeof in6;
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(address);
  in4.sin_family = AF_INET;
  in4.sin_port = htons(where.port);
  if (::inet_pton(AF_INET, where.host.c_str(), &in4.sin_addr) != 1) return 0;
  return sizeof in4;
}

std::uint16_t bound_port(int socket_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

std::string shown_address(const listen_address& where) {
  const std::string host = where.family == AF_INET6 ? "[" + where.host + "]" : where.host;
  return host + ":" + std::to_string(where.port);
}

std::string shown_address(const sockaddr_storage& address) {
  // Large enough for either family; "?" is what remains if inet_ntop fails.
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    std::string text = "[";
    text += host;
    text += "]:";
    return text + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

std::string open_server_socket(const listen_address& where, int type, unique_fd& socket) {
  // Whatever socket held is closed before the bind, so an earlier listener kept there does not
  // hold the port against its successor.
  socket.reset();
  sockaddr_storage address{};
  const socklen_t length = socket_address(where, address);
  if (length == 0) return where.family == AF_INET6 ? "not an IPv6 address" : "not an IPv4 address";
  const auto fail = [&socket] {
    // errno is saved first because closing the socket may change it.
    const int error = errno;
    socket.reset();
    return std::string(std::strerror(error));
  };
  socket.reset(::socket(address.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail();
  const int on = 1;
  // A k2term started right after another must get the port back at once, not after the old
  // connections' TIME_WAIT. Not for datagrams: there it would let two programs share a port.
  if (type == SOCK_STREAM) ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (where.family == AF_INET6) {
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail();
  }
  if (type == SOCK_STREAM && ::listen(socket.get(), 64) != 0) return fail();
  return {};
}

std::string start_server_thread(std::thread& thread, const char* name, std::function<void()> body) {
  try {
    // Only the pointer name is captured, so its text must last until the new thread has read it; a
    // string literal does. The body is moved into the thread's function.
    thread = start_quiet_thread([name, body = std::move(body)] {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::strerror(e.code().value());
  }
  return {};
}

// The order matters: the wake-up has to stay in the pipe until the thread has seen it, so draining
// waits for the join. It leaves the pipe empty, so a thread started later on it is not stopped by
// an old wake-up.
void stop_server_thread(std::thread& thread, wake_pipe& wake) {
  if (!thread.joinable()) return;
  wake.wake();
  thread.join();
  wake.drain();
}

}  // namespace k2term
