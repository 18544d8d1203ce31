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
  if (on_line_ && answers_all(on_line_, true)) found = on_line_;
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
  if (on_line_) finish(now);
  if (!on_line_) send_next(now);
}

// The text on the line is done once its closing marker is answered; a set's verdict is
// whether a refusal came between its two markers.
void rigctl_turns::finish(clock::time_point now) {
  transaction& t = *on_line_;
  if (!rig_.line_up()) {
    t.now = transaction::stage::lost;
  } else {
    switch (markers_.where(t.closing)) {
      case marker_ledger::state::waiting:
        if (now - t.sent_at < answer_wait) return;
        t.now = transaction::stage::timed_out;
        markers_.gave_up(now);
        break;
      case marker_ledger::state::unknown:
        t.now = transaction::stage::timed_out;
        break;
      case marker_ledger::state::answered:
        if (t.what == transaction::kind::query) {
          t.now = transaction::stage::answered;
        } else if (const auto refused = markers_.refused(t.fence, t.closing)) {
          t.now = *refused ? transaction::stage::refused : transaction::stage::carried_out;
        } else {
          t.now = transaction::stage::timed_out;
        }
        // A word replied to between the text and its marker is the radio's word after the
        // text: the radio answers in order, and reports what a set changed as it carries
        // it out. So is any reply stored after the marker's answer. A set whose report has
        // not come leaves its word to be asked for until then.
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
        break;
    }
  }
  on_line_.reset();
}

void rigctl_turns::send_next(clock::time_point now) {
  while (!queue_.empty()) {
    const std::shared_ptr<transaction> t = queue_.front();
    // Counted before it goes, so that an answer cannot come between the send and the count.
    t->counts.clear();
    for (const std::string& word : t->words) t->counts.push_back(rig_.reply(word).count);
    const bool set = t->what == transaction::kind::set;
    const marker_ledger::sending sent = markers_.send(t->commands, set, now);
    if (sent.result == marker_ledger::sending::outcome::busy) return;
    queue_.pop_front();
    if (sent.result == marker_ledger::sending::outcome::lost) {
      t->now = transaction::stage::lost;
      continue;
    }
    t->now = transaction::stage::on_line;
    t->fence = sent.fence;
    t->closing = sent.closing;
    t->sent_at = now;
    t->sequence = ++sent_;
    if (set) {
      for (const std::string& word : t->words) {
        set_at_[word] = t->sequence;
        settled_at_.erase(word);
      }
    }
    on_line_ = t;
    return;
  }
}

std::optional<rigctl_turns::clock::time_point> rigctl_turns::deadline() {
  std::optional<clock::time_point> next = markers_.deadline();
  if (on_line_) {
    const clock::time_point mine = on_line_->sent_at + answer_wait;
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
