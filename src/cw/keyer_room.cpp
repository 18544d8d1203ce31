#include "cw/keyer_room.h"

#include <algorithm>

namespace k2term {

void keyer_room::restart(std::uint64_t answers) {
  asked_ = heard_ = answers;
  fence_ = 0;
  asking_ = false;
  room_ = false;
  silent_since_.reset();
}

void keyer_room::asked(write what, clock::time_point now) {
  // The question in front of the text: the write's own, or the last one, whose answer is in.
  fence_ = what == write::text_between ? ++asked_ : what == write::text_after_question ? asked_ : 0;
  ++asked_;
  asking_ = true;
  asked_at_ = now;
  if (what != write::question) room_ = false;
}

keyer_room::news keyer_room::look(std::uint64_t answers, std::string_view newest,
                                  const refusals_at& refusals, clock::time_point now) {
  news seen;
  seen.heard = answers > heard_;
  heard_ = std::max(heard_, answers);
  if (seen.heard) silent_since_.reset();
  if (silent_since_ && now >= *silent_since_ + silence_limit) {
    silent_since_.reset();
    seen.silent = true;
  }
  if (!asking_) {
    // Answers beyond the questions: late ones of questions taken as lost. Counted, and they
    // say nothing of the buffer now.
    asked_ = std::max(asked_, answers);
    return seen;
  }
  if (answers >= asked_) {
    asking_ = false;
    room_ = newest == "0";
    seen.full = !room_;
    if (fence_ != 0) {
      const auto before = refusals(fence_);
      const auto after = refusals(asked_);
      seen.refused = before && after && *after > *before;
    }
    return seen;
  }
  if (now >= asked_at_ + answer_wait) {
    asked_ = answers;
    asking_ = false;
    room_ = false;
    seen.lost = true;
    if (!silent_since_) silent_since_ = asked_at_;
  }
  return seen;
}

void keyer_room::write_failed(clock::time_point now) {
  if (!silent_since_) silent_since_ = now;
}

std::optional<keyer_room::clock::time_point> keyer_room::deadline() const {
  std::optional<clock::time_point> at;
  if (asking_) at = asked_at_ + answer_wait;
  if (silent_since_ && (!at || *silent_since_ + silence_limit < *at)) {
    at = *silent_since_ + silence_limit;
  }
  return at;
}

}  // namespace k2term
