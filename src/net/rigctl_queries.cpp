/*
 * Numbers each query by the ID reply count that will show it answered, so checking for an answer
 * is a comparison of two counts. ask hands out the number, answered tests it, and forget, called
 * for a set, keeps unconfirmed true until a later ask of that word is answered.
 */
#include "net/rigctl_queries.h"

#include <algorithm>

namespace k2term {

namespace {

// A query the radio answers exactly once and that prints nothing on the operator's screen.
constexpr std::string_view marker = "ID";

}  // namespace

std::optional<std::uint64_t> rigctl_queries::ask(rig_link& rig, std::string_view word,
                                                 clock::time_point now) {
  if (!counting_) recount(rig);
  auto entry =
      std::find_if(asked_.begin(), asked_.end(), [&](const asked& a) { return a.word == word; });
  if (entry != asked_.end() && !answered(rig, entry->ticket) && now - entry->at < answer_wait) {
    return entry->ticket;
  }
  // The ticket advances only after the send succeeds, since counting a marker that never left
  // would put later tickets one ahead. With 7 ID replies counted and none in flight, the next
  // ticket is 8.
  if (!rig.send(std::string(word) + ";" + std::string(marker) + ";")) return std::nullopt;
  const std::uint64_t ticket = ++last_ticket_;
  if (entry == asked_.end()) {
    asked_.push_back({std::string(word), ticket, now});
  } else {
    *entry = {std::string(word), ticket, now};
  }
  return ticket;
}

bool rigctl_queries::answered(rig_link& rig, std::uint64_t ticket) const {
  return rig.reply(marker).count >= ticket;
}

void rigctl_queries::forget(std::string_view word) {
  std::erase_if(asked_, [&](const asked& a) { return a.word == word; });
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), word) == unconfirmed_.end()) {
    unconfirmed_.emplace_back(word);
  }
}

bool rigctl_queries::unconfirmed(rig_link& rig, std::string_view word) {
  const auto set = std::find(unconfirmed_.begin(), unconfirmed_.end(), word);
  if (set == unconfirmed_.end()) return false;
  const auto entry =
      std::find_if(asked_.begin(), asked_.end(), [&](const asked& a) { return a.word == word; });
  // forget() drops the word's query, so one still here was sent after the newest set.
  if (entry == asked_.end() || !answered(rig, entry->ticket)) return true;
  unconfirmed_.erase(set);
  return false;
}

void rigctl_queries::recount(rig_link& rig) {
  // Tickets given out earlier belong to the old count, so asked_ is emptied with it; unconfirmed_
  // stays, and a word in it still needs a new query.
  last_ticket_ = rig.reply(marker).count;
  asked_.clear();
  counting_ = true;
}

}  // namespace k2term
