// The network port: a TCP server on its own thread that answers the rig-control library's
// clients from the radio's reports, each connection with its own bounded buffers so that no
// client can hold up or starve another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/listen_address.h"
#include "base/unique_fd.h"
#include "base/wake_pipe.h"
#include "net/marker_ledger.h"
#include "net/transmit_guard.h"
#include "radio/morse_link.h"
#include "radio/rig_link.h"

namespace k2term {

/// How the network port serves beyond the radio it serves.
struct rigctl_server_options {
  /// How long a client's transmission may go on before the port ends it; 0 for no limit.
  std::chrono::seconds tx_timeout{0};
  /// The sender of CW text for send_morse, stop_morse and KEYSPD; none: they are not offered.
  /// It must outlive the server.
  morse_link* morse = nullptr;
  /// Called on every turn of the server's loop, which then sleeps at most turn_period between
  /// turns: a watchdog's heartbeat.
  std::function<void()> on_turn;
  std::optional<std::chrono::milliseconds> turn_period;
};

/// Serves the port until stop(). The radio is only touched from the server's thread.
class rigctl_server {
 public:
  /// Connections held at once; one more is closed as soon as it is accepted.
  static constexpr std::size_t max_clients = 64;
  /// Longest request line; a client that sends a longer one is dropped.
  static constexpr std::size_t max_line = 4096;
  /// Most answer bytes held for a client that does not read them; past it the client is dropped.
  static constexpr std::size_t max_output = 64 * 1024;

  /// rig must outlive the server. markers is the ledger the server shares with whatever
  /// else sends markers to the radio (it must outlive the server); without one the server
  /// keeps its own.
  explicit rigctl_server(rig_link& rig, marker_ledger* markers = nullptr,
                         rigctl_server_options options = {});
  /// Stops the server if it runs.
  ~rigctl_server();
  rigctl_server(const rigctl_server&) = delete;
  rigctl_server& operator=(const rigctl_server&) = delete;

  /// Binds and listens on where (port 0 lets the system choose, see port()). Returns ""
  /// when it listens, else why not, as a line for the operator, e.g. "cannot listen on
  /// 127.0.0.1:4532: Address already in use". Clients that connect wait in the system's
  /// queue until start(): the program can learn that the port is free before it sends the
  /// radio anything, and answer no client before the radio has had its start-up commands.
  std::string listen_on(const listen_address& where);

  /// Starts the server's thread on what listen_on opened. Returns "" or why not. Refused
  /// while it already serves; after stop() it may listen and start again.
  std::string start();

  /// listen_on, then start.
  std::string start(const listen_address& where);

  /// The port it listens on, once start succeeded.
  std::uint16_t port() const { return port_; }

  /// Closes every connection and the listening socket and waits for the thread to end; a
  /// transmission a client holds is ended. Calling it again, or without start, does nothing.
  /// A server whose thread could not go on (the system refused to poll) has closed them
  /// already, and told the operator so.
  void stop();

 private:
  void serve();

  rig_link& rig_;
  std::unique_ptr<marker_ledger> own_markers_;
  marker_ledger& markers_;
  const rigctl_server_options options_;
  unique_fd listener_;
  std::optional<wake_pipe> wake_;
  std::uint16_t port_ = 0;
  std::string failure_prefix_;  // "cannot listen on ADDRESS: ", for a thread that cannot start
  std::thread thread_;
};

}  // namespace k2term
