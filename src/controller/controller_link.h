// The network port's and the keyer's way to the radio inside k2term: the controller's reply
// store and its serial line, seen through rig_link.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

#include "controller/controller.h"
#include "controller/reply_store.h"
#include "controller/ways_out.h"
#include "line/byte_trace.h"
#include "line/serial_line.h"
#include "radio/rig_link.h"

namespace k2term {

/// rig_link over the controller's reply store, serial line and status lines.
class controller_link final : public rig_link {
 public:
  /// All outlive the link; trace may be null.
  controller_link(controller& radio, serial_line& line, byte_trace* trace = nullptr)
      : radio_(radio), store_(radio.store), line_(line), trace_(trace) {}

  bool line_up() override { return line_.up(); }
  bool radio_silent() override { return radio_.radio_silent(); }
  stored_reply reply(std::string_view word) override { return store_.get(word); }
  std::uint64_t generation() override { return store_.generation(); }
  std::optional<std::uint64_t> refusals_before(std::string_view word,
                                               std::uint64_t count) override {
    return store_.refusals_before(word, count);
  }
  std::optional<std::uint64_t> refusals() override { return store_.refusals(); }
  std::optional<int> filter_width(int mode, int n) override { return store_.filter_width(mode, n); }
  int stored_fd() override { return store_.stored_fd(); }
  std::uint64_t program_unkeys() override { return ways_out::stop_unkeys(); }

  /// A command that a stalled line cannot take fails here instead of printing the line the
  /// keys print: the client gets the error, and the operator's screen is not flooded. A
  /// command part sent goes whole once the line moves, so it counts as sent.
  bool send(std::string_view commands) override { return went(line_.write_command(commands)); }

  /// Counts every text that goes to the line, the keys' commands and the greetings too, so that
  /// a text sent right after another of the caller's knows that nothing came between.
  std::optional<std::uint64_t> texts_sent() override { return line_.texts_written(); }

  after send_after(std::string_view commands, std::uint64_t count) override {
    const auto result = line_.write_command_after(commands, count);
    if (!result) return after::another_first;
    return went(*result) ? after::sent : after::not_sent;
  }

  void trace_client(std::string_view client, bool inbound, std::string_view text) override {
    if (trace_ != nullptr) trace_->client(client, inbound, text);
  }

  void show_status(std::string_view text) override { radio_.print_line(text); }

  /// Told who holds the transmitter ("" for nobody) and how many clients are connected, each
  /// time either changes, from the thread that changed it: for the service's status.
  using station_call = std::function<void(std::size_t clients, std::string_view holder)>;
  void on_station_change(station_call call) { station_changed_ = std::move(call); }

  /// The ways out unkey the radio while either holder holds it: the network port's clients
  /// and the keyer each say so from a thread of their own.
  void hold_transmitter(transmit_holder who, bool held) override {
    const std::lock_guard lock(holders_guard_);
    (who == transmit_holder::keyer ? keyer_holds_ : clients_hold_) = held;
    ways_out::unkey_on_the_way_out(keyer_holds_ || clients_hold_);
    tell_station_locked();
  }

  void clients_connected(std::size_t count) override {
    radio_.clients_connected(count);
    const std::lock_guard lock(holders_guard_);
    clients_ = count;
    tell_station_locked();
  }

 private:
  void tell_station_locked() {
    if (!station_changed_) return;
    const char* holder = clients_hold_ && keyer_holds_ ? "a network client and the keyer"
                         : clients_hold_               ? "a network client"
                         : keyer_holds_                ? "the keyer"
                                                       : "";
    station_changed_(clients_, holder);
  }

  static bool went(serial_line::sent result) {
    return result == serial_line::sent::whole || result == serial_line::sent::held;
  }

  controller& radio_;
  reply_store& store_;
  serial_line& line_;
  byte_trace* trace_;
  std::mutex holders_guard_;  // the two below, and the flag they make
  bool clients_hold_ = false;
  bool keyer_holds_ = false;
  std::size_t clients_ = 0;
  station_call station_changed_;
};

}  // namespace k2term
