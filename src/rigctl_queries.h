// The queries the network port has put on the serial line and not yet seen answered, shared
// by every connection so that clients asking the same thing at once cost the line one query.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rig_link.h"

/// Queries in flight, kept on the server's thread.
class rigctl_queries {
 public:
  using clock = std::chrono::steady_clock;

  /// How long an unanswered query stays worth joining; after it a new one is sent.
  static constexpr std::chrono::milliseconds answer_wait{2000};

  /// Makes sure a query of word ("FA" asks "FA;") is on its way and returns the count its
  /// answer will grow beyond. A query that is unanswered, younger than answer_wait and not
  /// followed by a set of the word is joined instead of sent again. nullopt when the line
  /// does not take the query.
  std::optional<std::uint64_t> ask(rig_link& rig, std::string_view word, clock::time_point now);

  /// A set of word went out: a query sent before it does not answer for the new value.
  void forget(std::string_view word);

 private:
  struct asked {
    std::string word;
    std::uint64_t count;
    clock::time_point at;
  };
  std::vector<asked> asked_;
};
