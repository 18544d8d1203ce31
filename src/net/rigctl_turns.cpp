#include "net/rigctl_turns.h"

#include <algorithm>

namespace k2term {

namespace {

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::uint64_t at(const std::map<std::string, std::uint64_t, std::less<>>& sequences,
                 std::string_view word) {
  const auto found = sequences.find(word);
  return found == sequences.end() ? 0 : found->second;
}

}  // namespace

std::shared_ptr<transaction> rigctl_turns::ask(const std::vector<std::string>& words) {
  const auto answers_all = [&](const std::shared_ptr<transaction>& t, bool sent) {
    if (t->what != transaction::kind::query) return false;
    for (const std::string& word : words) {
      if (!contains(t->words, word)) return false;
      if (sent && t->sequence <= at(set_at_, word)) return false;
    }
    return true;
  };
  std::shared_ptr<transaction> found;
  for (const auto& t : on_line_) {
    if (!found && answers_all(t, true)) found = t;
  }
  for (const auto& t : queue_) {
    if (!found && answers_all(t, false)) found = t;
  }
  if (!found) {
    found = std::make_shared<transaction>();
    found->what = transaction::kind::query;
    found->words = words;
    for (const std::string& word : words) found->commands += word + ";";
    queue_.push_back(found);
  }
  ++found->waiters;
  return found;
}

std::shared_ptr<transaction> rigctl_turns::set(std::string commands,
                                               std::vector<std::string> words) {
  auto t = std::make_shared<transaction>();
  t->what = transaction::kind::set;
  t->commands = std::move(commands);
  t->words = std::move(words);
  t->waiters = 1;
  queue_.push_back(t);
  return t;
}

void rigctl_turns::release(const std::shared_ptr<transaction>& t) {
  if (!t || t->waiters == 0) return;
  --t->waiters;
  if (t->waiters == 0 && t->now == transaction::stage::queued) std::erase(queue_, t);
}

void rigctl_turns::update(clock::time_point now) {
  markers_.update(now);
  if (!on_line_.empty()) finish(now);
  if (on_line_.empty()) send_next(now);
}

// The text on the line is done once its closing marker is answered; a set's verdict is
// whether a refusal came between its two markers.
void rigctl_turns::finish(clock::time_point now) {
  const transaction& first = *on_line_.front();
  transaction::stage outcome = transaction::stage::lost;
  if (rig_.line_up()) {
    switch (markers_.where(first.closing)) {
      case marker_ledger::state::waiting:
        if (now - first.sent_at < answer_wait) return;
        outcome = transaction::stage::timed_out;
        markers_.gave_up(now);
        break;
      case marker_ledger::state::unknown:
        outcome = transaction::stage::timed_out;
        break;
      case marker_ledger::state::answered:
        if (first.what == transaction::kind::query) {
          outcome = transaction::stage::answered;
        } else if (const auto refused = markers_.refused(first.fence, first.closing)) {
          outcome = *refused ? transaction::stage::refused : transaction::stage::carried_out;
        } else {
          outcome = transaction::stage::timed_out;
        }
        break;
    }
  }
  for (const auto& t : on_line_) {
    t->now = outcome;
    if (outcome == transaction::stage::answered || outcome == transaction::stage::carried_out ||
        outcome == transaction::stage::refused) {
      settle(*t);
    }
  }
  on_line_.clear();
}

// A word replied to between the text and its marker is the radio's word after the text: the
// radio answers in order, and reports what a set changed as it carries it out. So is any
// reply stored after the marker's answer. A set whose report has not come leaves its word to
// be asked for until then.
void rigctl_turns::settle(transaction& t) {
  if (t.what == transaction::kind::set) {
    for (const std::string& word : t.words) {
      if (at(set_at_, word) == t.sequence) settled_at_[word] = rig_.reply("ID").order;
    }
  }
  for (std::size_t i = 0; i < t.words.size(); ++i) {
    if (rig_.reply(t.words[i]).count <= t.counts[i]) continue;
    t.refreshed.push_back(t.words[i]);
    std::uint64_t& confirmed = confirmed_at_[t.words[i]];
    confirmed = std::max(confirmed, t.sequence);
  }
}

// Queries waiting together go out as one text with one marker behind them, so that clients
// polling the meter and the transmit state at once cost the line one marker; a set always
// goes alone, between its own two markers.
void rigctl_turns::send_next(clock::time_point now) {
  while (!queue_.empty()) {
    std::vector<std::shared_ptr<transaction>> batch{queue_.front()};
    std::string commands = queue_.front()->commands;
    std::size_t words = queue_.front()->words.size();
    if (batch.front()->what == transaction::kind::query) {
      for (auto t = queue_.begin() + 1; t != queue_.end(); ++t) {
        if ((*t)->what != transaction::kind::query) continue;
        if (words + (*t)->words.size() > max_words_asked) break;
        batch.push_back(*t);
        commands += (*t)->commands;
        words += (*t)->words.size();
      }
    }
    // Counted before it goes, so that an answer cannot come between the send and the count.
    for (const auto& t : batch) {
      t->counts.clear();
      for (const std::string& word : t->words) t->counts.push_back(rig_.reply(word).count);
    }
    const bool set = batch.front()->what == transaction::kind::set;
    const marker_ledger::sending sent = markers_.send(commands, set, now);
    if (sent.result == marker_ledger::sending::outcome::busy) return;
    for (const auto& t : batch) std::erase(queue_, t);
    if (sent.result == marker_ledger::sending::outcome::lost) {
      for (const auto& t : batch) t->now = transaction::stage::lost;
      continue;
    }
    ++sent_;
    for (const auto& t : batch) {
      t->now = transaction::stage::on_line;
      t->fence = sent.fence;
      t->closing = sent.closing;
      t->sent_at = now;
      t->sequence = sent_;
    }
    if (set) {
      for (const std::string& word : batch.front()->words) {
        set_at_[word] = sent_;
        settled_at_.erase(word);
      }
    }
    on_line_ = std::move(batch);
    return;
  }
}

std::optional<rigctl_turns::clock::time_point> rigctl_turns::deadline() {
  std::optional<clock::time_point> next = markers_.deadline();
  if (!on_line_.empty()) {
    const clock::time_point mine = on_line_.front()->sent_at + answer_wait;
    next = next ? std::min(*next, mine) : mine;
  }
  return next;
}

bool rigctl_turns::current(std::string_view word) {
  const stored_reply stored = rig_.reply(word);
  if (stored.count == 0 || stored.generation != rig_.generation()) return false;
  if (at(set_at_, word) > at(confirmed_at_, word)) {
    const auto settled = settled_at_.find(word);
    if (settled == settled_at_.end() || stored.order <= settled->second) return false;
  }
  if (word == "FW" && stored.order < rig_.reply("MD").order) return false;
  return true;
}

}  // namespace k2term
