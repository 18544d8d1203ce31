// The keyer port: a UDP socket on its own thread that takes the datagrams of the keyer
// protocol contest loggers speak (cwdaemon's) and has the radio's keyer send them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/listen_address.h"
#include "base/status_throttle.h"
#include "base/unique_fd.h"
#include "base/wake_pipe.h"
#include "cw/morse_sender.h"

namespace k2term {

/// Serves the keyer protocol until stop(): text goes to the sender, requests set its speed,
/// stop it, or ask for a reply once the next text has gone out.
class keyer_port {
 public:
  /// Bytes of a datagram read; the rest of a longer one is dropped.
  static constexpr std::size_t max_datagram = 1024;
  /// Senders whose reply request (ESC h) waits for their next text, at most; past it the
  /// oldest request is forgotten.
  static constexpr std::size_t max_reply_requests = 16;
  /// Datagrams taken in one round, so that a flood cannot keep the thread from its stop.
  static constexpr std::size_t datagrams_per_round = 64;

  /// sender outlives the port; status shows the operator a line (may be empty).
  keyer_port(morse_sender& sender, morse_sender::status_line status);
  /// Stops the port if it serves.
  ~keyer_port();
  keyer_port(const keyer_port&) = delete;
  keyer_port& operator=(const keyer_port&) = delete;

  /// Binds the UDP socket (port 0 lets the system choose, see port()). Returns "" or why not,
  /// as a line for the operator, e.g. "cannot open the keyer port 127.0.0.1:6789: Address
  /// already in use". Datagrams wait in the socket until start().
  std::string listen_on(const listen_address& where);
  /// Starts the port's thread on what listen_on opened. Returns "" or why not.
  std::string start();
  /// Closes the socket and waits for the thread to end; replies still due are not sent.
  void stop();
  /// The port bound, once listen_on succeeded.
  std::uint16_t port() const { return port_; }

 private:
  struct sender_address {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool operator==(const sender_address& other) const;
  };
  struct reply_request {
    sender_address to;
    std::string text;
  };
  // The socket as the sender's thread reaches it for a reply: gone once the port stops.
  struct reply_socket;

  void serve();
  void take(std::string_view datagram, const sender_address& from, std::size_t real_size);

  morse_sender& sender_;
  morse_sender::status_line status_;
  unique_fd socket_;
  wake_pipe wake_;
  std::uint16_t port_ = 0;
  std::string failure_prefix_;
  std::shared_ptr<reply_socket> replies_;
  // Used by the port's thread alone.
  std::vector<reply_request> reply_requests_;
  status_throttle cuts_told_;  // a datagram cut: a sender can cause it with every one
  std::thread thread_;
};

}  // namespace k2term
