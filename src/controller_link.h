// The network port's way to the radio inside k2term: the controller's reply store and its
// serial line, seen through rig_link.
#pragma once

#include "net/rig_link.h"
#include "reply_store.h"
#include "serial_line.h"

/// rig_link over the controller's reply store and serial line.
class controller_link final : public k2term::rig_link {
 public:
  /// Both outlive the link.
  controller_link(reply_store& store, serial_line& line) : store_(store), line_(line) {}

  bool line_up() override { return line_.up(); }
  k2term::stored_reply reply(std::string_view word) override { return store_.get(word); }
  std::uint64_t generation() override { return store_.generation(); }
  std::optional<std::uint64_t> refusals_before(std::string_view word,
                                               std::uint64_t count) override {
    return store_.refusals_before(word, count);
  }
  std::optional<int> filter_width(int mode, int n) override { return store_.filter_width(mode, n); }
  int stored_fd() override { return store_.stored_fd(); }

  /// A command that a stalled line cannot take fails here instead of printing the line the
  /// keys print: the client gets the error, and the operator's screen is not flooded.
  bool send(std::string_view commands) override {
    return line_.send(commands) == serial_line::sent::whole;
  }

 private:
  reply_store& store_;
  serial_line& line_;
};
