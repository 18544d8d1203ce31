// The network port's and the keyer's way to the radio inside k2term: the controller's reply
// store and its serial line, seen through rig_link.
#pragma once

#include "controller/reply_store.h"
#include "line/byte_trace.h"
#include "line/serial_line.h"
#include "net/rig_link.h"

namespace k2term {

/// rig_link over the controller's reply store and serial line.
class controller_link final : public rig_link {
 public:
  /// All outlive the link; trace may be null.
  controller_link(reply_store& store, serial_line& line, byte_trace* trace = nullptr)
      : store_(store), line_(line), trace_(trace) {}

  bool line_up() override { return line_.up(); }
  stored_reply reply(std::string_view word) override { return store_.get(word); }
  std::uint64_t generation() override { return store_.generation(); }
  std::optional<std::uint64_t> refusals_before(std::string_view word,
                                               std::uint64_t count) override {
    return store_.refusals_before(word, count);
  }
  std::optional<int> filter_width(int mode, int n) override { return store_.filter_width(mode, n); }
  int stored_fd() override { return store_.stored_fd(); }

  /// A command that a stalled line cannot take fails here instead of printing the line the
  /// keys print: the client gets the error, and the operator's screen is not flooded. A
  /// command part sent goes whole once the line moves, so it counts as sent.
  bool send(std::string_view commands) override {
    const serial_line::sent result = line_.write_command(commands);
    return result == serial_line::sent::whole || result == serial_line::sent::held;
  }

  void trace_client(std::string_view client, bool inbound, std::string_view text) override {
    if (trace_ != nullptr) trace_->client(client, inbound, text);
  }

 private:
  reply_store& store_;
  serial_line& line_;
  byte_trace* trace_;
};

}  // namespace k2term
