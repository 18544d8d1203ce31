// The queries the network port has put on the serial line and not yet seen answered, shared
// by every connection so that clients asking the same thing at once cost the line one query.
//
// Every query goes out with the marker "ID;" behind it. The radio answers in order and
// answers ID exactly once, so once the marker's answer is back, the query's answer and every
// reply the radio made before it have arrived: no figure from before a set can come later
// and be taken for the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/rig_link.h"

namespace k2term {

/// Queries in flight, kept on the server's thread.
class rigctl_queries {
 public:
  using clock = std::chrono::steady_clock;

  /// How long an unanswered query stays worth joining; after it a new one is sent.
  static constexpr std::chrono::milliseconds answer_wait{2000};

  /// Makes sure a query of word ("FA" asks "FA;ID;") is on its way and returns the ticket of
  /// its marker, for answered(). A query that is unanswered, younger than answer_wait and
  /// not followed by a set of the word is joined instead of sent again. nullopt when the
  /// line does not take the query.
  std::optional<std::uint64_t> ask(rig_link& rig, std::string_view word, clock::time_point now);

  /// True once the marker of ticket has come back.
  bool answered(rig_link& rig, std::uint64_t ticket) const;

  /// A set of word went out: a query sent before it does not answer for the new value, and
  /// neither does any reply of the word until a query sent after it is answered.
  void forget(std::string_view word);

  /// True while the stored figure of word may be from before a set that went out.
  bool unconfirmed(rig_link& rig, std::string_view word);

  /// Counts markers afresh from those that have come back: after a wait that timed out or a
  /// lost line, a marker may never be answered, and the count must not wait for it.
  void recount(rig_link& rig);

 private:
  struct asked {
    std::string word;
    std::uint64_t ticket;
    clock::time_point at;
  };
  std::vector<asked> asked_;
  std::vector<std::string> unconfirmed_;  // words set since their last answered query
  std::uint64_t last_ticket_ = 0;         // the ID count the newest marker's answer brings
  bool counting_ = false;
};

}  // namespace k2term
