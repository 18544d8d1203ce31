// What the CW tests share: a logger's end of the keyer port (a UDP socket), a free port for
// k2term's, and k2term keying the simulated K2 with an ordered log of the line both ways.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rig.h"
#include "sim/server.h"

namespace cw_rig {

/// A logger's socket, sending datagrams to one keyer port and taking its replies.
class udp_client {
 public:
  explicit udp_client(int port);
  ~udp_client();
  udp_client(const udp_client&) = delete;
  udp_client& operator=(const udp_client&) = delete;

  void send(std::string_view datagram);
  /// The next datagram sent back, or nothing by the deadline.
  std::optional<std::string> receive(k2rig::deadline until);
  /// The port it sends from, as k2term names it: "127.0.0.1:PORT".
  std::string name() const;

 private:
  int fd_;
};

/// A loopback UDP port that was free a moment ago.
int free_udp_port();

/// Everything that crossed the simulated radio's line, in order: ">" and a command received
/// (without its ";"), "<" and a reply written (with it).
class line_log {
 public:
  explicit line_log(k2sim::server& radio);
  std::vector<std::string> entries();
  std::size_t size();
  /// hook runs too, on the simulator's loop, with each command before the radio answers it
  /// (a test's own hook: the simulator has room for one, and the log holds it).
  void also_on_command(k2sim::server::text_hook hook);

 private:
  struct kept {
    std::mutex mutex;
    std::vector<std::string> entries;
    k2sim::server::text_hook also;
  };
  std::shared_ptr<kept> kept_ = std::make_shared<kept>();
};

/// The simulated K2 serving on its own thread, its line logged both ways, its keyer read.
/// k2term is given `device`, a name of the test's own for the radio's line, as a udev link: a
/// radio that vanishes takes the name with it, so k2term's looks for it again never open a pty
/// that a test running beside this one has made since under the same number.
struct keying_radio {
  explicit keying_radio(bool fast);
  ~keying_radio();
  keying_radio(const keying_radio&) = delete;
  keying_radio& operator=(const keying_radio&) = delete;

  /// What the keyer has sent, and what it still holds.
  std::string keyed() { return radio.state().cw.sent(); }
  std::string held() { return radio.state().cw.queued(); }

  k2sim::server radio;
  line_log log;
  std::string device;
};

/// Fills the radio's buffer behind k2term's back just before the next KY text reaches it, as
/// the radio's own message memory might: the radio refuses that text ("?;").
void fill_before_next_text(keying_radio& rig);

/// k2term with --keyer (and the other arguments given) on `device`, on a UDP port that was
/// free: another program may take it between the look and k2term's bind, and then k2term
/// ends with its status for a port it cannot open and another port is tried.
std::unique_ptr<k2rig::k2term_process> start_keying(const std::string& device, int& port,
                                                    std::vector<std::string> more_args = {});

/// True once `done` holds, looked at every few milliseconds; false at the deadline.
bool eventually(const std::function<bool()>& done, k2rig::deadline until = k2rig::in());

}  // namespace cw_rig
