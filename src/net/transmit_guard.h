// Who of the network port's clients holds the transmitter keyed, so that no client leaves it
// keyed: a client's transmission ends with its connection, or after the time-out, and the
// operator sees a status line each time a client keys or unkeys the radio. The ways out of the
// program unkey the radio while any client holds it (rig_link::hold_transmitter).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/rigctl_turns.h"
#include "radio/rig_link.h"

namespace k2term {

/// The clients that keyed the transmitter, and the port's own "RX;" when the last of them has
/// gone. Used on the server's thread only; the sessions tell it what their PTT sets did.
class transmit_guard {
 public:
  using clock = std::chrono::steady_clock;

  /// rig and turns outlive the guard. limit is how long a client's transmission may go on
  /// before it is ended; 0 for no limit.
  transmit_guard(rig_link& rig, rigctl_turns& turns, std::chrono::seconds limit);
  transmit_guard(const transmit_guard&) = delete;
  transmit_guard& operator=(const transmit_guard&) = delete;

  /// client's set that keys the transmitter has been queued: from now on it may key the radio.
  void keying(const std::string& client);
  /// That set went to the radio and was not refused. by_radio: the radio carried it out (the
  /// operator is told); otherwise its answer never came, and the radio may be keyed.
  void keyed(const std::string& client, bool by_radio, clock::time_point now);
  /// That set will not key the radio: refused, or never sent.
  void not_keyed(const std::string& client);
  /// client's set that unkeys the transmitter was carried out: the radio receives, whoever
  /// had keyed it.
  void unkeyed(const std::string& client);
  /// client's connection has ended, in whatever way. in_flight: its keying set is on the line.
  void gone(const std::string& client, bool in_flight);

  /// Follows the line's generation, ends a transmission that has gone on past the limit, and
  /// sends and follows the port's own "RX;". Call it after the turns' update.
  void update(clock::time_point now);
  /// When update() has something to do by itself: the time-out, or an RX; that did not get
  /// through to try again; nullopt when nothing is due.
  std::optional<clock::time_point> deadline() const;

  /// The port stops serving: a transmission its clients hold is ended at once, outside the
  /// turns, which end with it.
  void stopping();

 private:
  struct holder {
    std::string client;
    bool keyed = false;  // its keying set went to the radio; before that it is only queued
  };

  std::vector<holder>::iterator find(std::string_view client);
  bool any_keyed() const;
  std::string keyed_names() const;
  void unkey(const std::string& why);  // why: the status line, before ": unkeyed"
  void cancel_queued_unkey();
  void forget_keyed();
  void tell_holding();

  rig_link& rig_;
  rigctl_turns& turns_;
  const std::chrono::seconds limit_;
  std::vector<holder> holders_;
  std::uint64_t generation_;
  std::uint64_t program_unkeys_;
  std::optional<clock::time_point> keyed_since_;  // the transmission the clients hold began
  bool unkey_due_ = false;  // the radio may be keyed for no one: RX; until it is carried out
  std::shared_ptr<transaction> unkeying_;  // the port's own RX;, queued or on the line
  clock::time_point retry_at_{};           // when an RX; that did not get through goes again
  bool told_holding_ = false;
};

}  // namespace k2term
