// Where the network port listens, from the value of --listen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace k2term {

/// An address and port the network port can bind.
struct listen_address {
  /// AF_INET or AF_INET6.
  int family = 0;
  /// The address as inet_pton reads it, without the brackets of an IPv6 address.
  std::string host = "127.0.0.1";
  /// The TCP port, 1 to 65535 (0 only where a caller asks the system to pick one).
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

/// Reads the value of --listen: nullptr (no value) is 127.0.0.1:4532, "PORT" is loopback,
/// "ADDRESS:PORT" takes an IPv4 address, "[ADDRESS]:PORT" an IPv6 one.
listen_address_or_error parse_listen_address(const char* value);

}  // namespace k2term
