/*
 * Keeps for each word the reply count at which its query went out; a count that has grown since
 * marks it answered.
 */
#include "rigctl_queries.h"

#include <algorithm>

std::optional<std::uint64_t> rigctl_queries::ask(rig_link& rig, std::string_view word,
                                                 clock::time_point now) {
  // Read before the send: taken later, it might already include the answer, and the caller would
  // wait for another.
  const std::uint64_t count = rig.reply(word).count;
  auto entry =
      std::find_if(asked_.begin(), asked_.end(), [&](const asked& a) { return a.word == word; });
  if (entry != asked_.end() && entry->count == count && now - entry->at < answer_wait) {
    return count;
  }
  if (!rig.send(std::string(word) + ";")) return std::nullopt;
  if (entry == asked_.end()) {
    asked_.push_back({std::string(word), count, now});
  } else {
    entry->count = count;
    entry->at = now;
  }
  return count;
}

void rigctl_queries::forget(std::string_view word) {
  std::erase_if(asked_, [&](const asked& a) { return a.word == word; });
}
