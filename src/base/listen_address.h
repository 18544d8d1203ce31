// Where the network port and the keyer port listen, from the values of --listen and --keyer,
// and the few steps both take to serve there.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "base/wake_pipe.h"

namespace k2term {

/// An address and port the network port (TCP) or the keyer port (UDP) can bind.
struct listen_address {
  /// AF_INET or AF_INET6.
  int family = 0;
  /// The address as inet_pton reads it, without the brackets of an IPv6 address.
  std::string host = "127.0.0.1";
  /// The port, 1 to 65535 (0 only where a caller asks the system to pick one).
  std::uint16_t port = 4532;
  /// True for 127.0.0.0/8 and ::1: only programs on this machine can connect.
  bool loopback = true;
};

/// The address, or why the value is bad usage.
struct listen_address_or_error {
  std::optional<listen_address> address;
  /// Empty when address is set; otherwise a sentence for the operator.
  std::string error;
};

/// The port used when --listen names none.
inline constexpr std::uint16_t default_listen_port = 4532;

/// Reads the value of --listen (or of another option, named in the messages, with its own
/// default port): nullptr (no value) is 127.0.0.1 at the default port, "PORT" is loopback,
/// "ADDRESS:PORT" takes an IPv4 address, "[ADDRESS]:PORT" an IPv6 one.
listen_address_or_error parse_listen_address(const char* value,
                                             std::string_view option = "--listen",
                                             std::uint16_t default_port = default_listen_port);

/// The address as bind(2) takes it; 0 when host is not an address of its family.
socklen_t socket_address(const listen_address& where, sockaddr_storage& address);

/// The port a bound socket holds (the one the system picked for port 0); 0 if it cannot say.
std::uint16_t bound_port(int socket_fd);

/// The address as the operator writes it: "127.0.0.1:4532", "[::1]:4532".
std::string shown_address(const listen_address& where);

/// The address a client connected or sent from, written the same way: "127.0.0.1:40312",
/// "[::1]:40312".
std::string shown_address(const sockaddr_storage& address);

// Serving on an address: what the network port and the keyer port both do.

/// Opens a socket of `type` bound to where, non-blocking and closed on exec: SOCK_STREAM
/// listens (and takes the port back at once from an earlier run's closed connections),
/// SOCK_DGRAM takes datagrams. An IPv6 address serves IPv6 alone. Returns "" with the socket
/// in `socket`, or why not ("not an IPv4 address", or the system's reason, e.g. "Address
/// already in use") with `socket` empty.
std::string open_server_socket(const listen_address& where, int type, unique_fd& socket);

/// Starts a server's thread: named `name` (15 characters at most) and taking no signal, so
/// that the watcher alone takes them. Returns "" or the system's reason.
std::string start_server_thread(std::thread& thread, const char* name, std::function<void()> body);

/// Wakes a server's thread through `wake` and waits for it to end; nothing when none runs.
void stop_server_thread(std::thread& thread, wake_pipe& wake);

}  // namespace k2term
