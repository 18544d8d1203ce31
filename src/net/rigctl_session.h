// One client's requests run against the radio: reads answered from the radio's reports
// where it has made them, queries where it has not, sets written whole. Nothing here
// blocks: a request that needs the radio's answer waits, and is looked at again later.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/rig_link.h"
#include "net/rigctl_protocol.h"
#include "net/rigctl_queries.h"

namespace k2term {

/// The requests of one connection, one at a time, in the order they came.
class rigctl_session {
 public:
  using clock = std::chrono::steady_clock;

  /// How long a request waits for the radio's answer before it answers timeout.
  static constexpr std::chrono::milliseconds answer_wait = rigctl_queries::answer_wait;

  /// rig and queries must outlive the session; all three are used on one thread.
  rigctl_session(rig_link& rig, rigctl_queries& queries);

  /// Runs one request line (without "\n"). Returns its answer ("" for a blank line), or
  /// nullopt when it waits for the radio: then call resume until it answers. Must not be
  /// called while a request waits.
  std::optional<std::string> run(std::string_view line, clock::time_point now);

  /// The waiting request's answer once the radio has answered, the line is lost or the
  /// wait is over; nullopt while it still waits (or nothing waits).
  std::optional<std::string> resume(clock::time_point now);

  /// True while a request waits for the radio.
  bool waiting() const { return !waits_.empty(); }

  /// When the waiting request gives up.
  clock::time_point deadline() const { return deadline_; }

  /// True once a quit has been answered: the connection ends after its answer.
  bool finished() const { return finished_; }

 private:
  std::string complete();
  std::string finish(int code);
  std::string lost();
  // Sends a set; each word in unconfirmed is asked for again before a read answers it.
  std::string send(const std::string& commands,
                   std::initializer_list<std::string_view> unconfirmed);
  std::string set_mode();
  std::string split_off();

  rig_link& rig_;
  rigctl_queries& queries_;
  rigctl::request request_;
  std::vector<std::uint64_t> waits_;  // tickets of the markers the request waits for
  clock::time_point deadline_{};
  bool finished_ = false;
};

}  // namespace k2term
