#include "controller/key_answers.h"

#include <algorithm>
#include <utility>

namespace k2term {

void key_answers::expect(std::string_view word, answer_kind kind, std::string name,
                         std::uint64_t refusals, clock::time_point now) {
  if (awaited_.size() == max_awaited) awaited_.pop_front();
  awaited_.push_back({std::string(word), kind, std::move(name), refusals, now});
}

std::optional<key_answers::answer> key_answers::take(std::string_view word, std::uint64_t refusals,
                                                     clock::time_point now) {
  std::erase_if(awaited_, [&](const awaited& a) { return now - a.asked > answer_limit; });
  const auto found = std::find_if(awaited_.begin(), awaited_.end(),
                                  [&](const awaited& a) { return a.word == word; });
  if (found == awaited_.end()) return std::nullopt;
  answer taken{found->kind, std::move(found->name), refusals > found->refusals};
  const auto at = found - awaited_.begin();
  // The radio answers in order: a refusal before this answer was for this key's command or
  // one sent before it, never for a key that sent its command later.
  for (auto later = awaited_.begin() + at + 1; later != awaited_.end(); ++later) {
    later->refusals = std::max(later->refusals, refusals);
  }
  awaited_.erase(awaited_.begin() + at);
  return taken;
}

bool key_answers::awaits(std::string_view word, clock::time_point now) const {
  return std::any_of(awaited_.begin(), awaited_.end(), [&](const awaited& a) {
    return a.word == word && now - a.asked <= answer_limit;
  });
}

}  // namespace k2term
