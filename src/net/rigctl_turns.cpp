#include "net/rigctl_turns.h"

#include <algorithm>
#include <utility>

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

// The radio answers these only when asked, and each answer names its word: the count of
// answers tells when one has come, with no marker behind. Only for a word the radio has
// answered on this line, so that one it does not know is still asked with a marker and its
// refusal is seen. (PC is not among them: the radio may report a turn of its power knob.)
bool answer_names_itself(rig_link& rig, std::string_view word) {
  if (word != "SM" && word != "TQ") return false;
  const stored_reply stored = rig.reply(word);
  return stored.count > 0 && stored.generation == rig.generation();
}

bool matches(const std::string& data, const std::string& pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != data[i]) return false;
  }
  return true;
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
    found->queued_as = ++queued_;
    for (const std::string& word : words) found->commands += word + ";";
    queue_.push_back(found);
  }
  ++found->waiters;
  return found;
}

std::shared_ptr<transaction> rigctl_turns::set(std::string commands, std::vector<std::string> words,
                                               std::vector<expected_report> confirm,
                                               const void* owner) {
  auto t = std::make_shared<transaction>();
  t->what = transaction::kind::set;
  t->commands = std::move(commands);
  t->words = std::move(words);
  t->confirm = std::move(confirm);
  t->owner = owner;
  t->queued_as = ++queued_;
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

// The text on the line is done once its closing marker is answered, or, for a query with
// none, once every word it asks has been answered. A set's verdict is whether a refusal came
// between its two markers, unless it came sooner.
void rigctl_turns::finish(clock::time_point now) {
  transaction& first = *on_line_.front();
  transaction::stage outcome = transaction::stage::lost;
  const bool waited_out = now - first.sent_at >= answer_wait;
  if (rig_.line_up() && !first.closing) {
    bool all = true;
    for (const auto& t : on_line_) {
      for (std::size_t i = 0; i < t->words.size(); ++i) {
        all = all && rig_.reply(t->words[i]).count > t->counts[i];
      }
    }
    if (!all && !waited_out) return;
    outcome = all ? transaction::stage::answered : transaction::stage::timed_out;
    // A late answer would be taken for the next question's: the count is found again.
    if (!all) markers_.gave_up(now);
  } else if (rig_.line_up()) {
    switch (markers_.where(*first.closing)) {
      case marker_ledger::state::waiting:
        if (first.what == transaction::kind::set && !first.finished()) decide_early(first);
        if (!waited_out) return;
        outcome = transaction::stage::timed_out;
        markers_.gave_up(now);
        break;
      case marker_ledger::state::unknown:
        outcome = transaction::stage::timed_out;
        break;
      case marker_ledger::state::answered: {
        if (first.what == transaction::kind::query) {
          outcome = transaction::stage::answered;
          break;
        }
        const auto refused = first.fence ? markers_.refused(*first.fence, *first.closing)
                                         : markers_.refused(*first.refusals_before, *first.closing);
        if (refused) {
          outcome = *refused ? transaction::stage::refused : transaction::stage::carried_out;
        } else {
          outcome = transaction::stage::timed_out;
        }
        break;
      }
    }
  }
  for (const auto& t : on_line_) {
    // A verdict given early stands: the closing marker only frees the line.
    if (!t->finished()) t->now = outcome;
    if (outcome == transaction::stage::answered || outcome == transaction::stage::carried_out ||
        outcome == transaction::stage::refused) {
      settle(*t);
    }
  }
  on_line_.clear();
}

// A set whose closing marker has not come back yet: a refusal since its fence came back (or,
// with no fence, since it went out on a quiet line) is its own; all the reports it expects,
// come since with the values it set and no refusal before them, show it carried out. A report
// or a refusal that a text sent before the set brought counts only where the set went without
// its fence, and then only a key's command can have been sent before it unseen: the sets the
// radio takes while it refuses the keys' commands keep their fence.
void rigctl_turns::decide_early(transaction& t) {
  const auto refused_so_far = [&] {
    return t.fence ? markers_.refused_so_far(*t.fence, *t.closing)
                   : markers_.refused_so_far(*t.refusals_before, *t.closing);
  };
  const auto refused = refused_so_far();
  if (!refused) return;
  if (*refused) {
    answered_early(t, transaction::stage::refused);
    return;
  }
  if (t.confirm.empty()) return;
  if (t.fence && !t.fence_order) t.fence_order = markers_.answer_order(*t.fence);
  if (t.fence && !t.fence_order) return;
  if (!reported(t)) return;
  // The reports were read after the refusals were counted: counted again, none came before
  // them.
  const auto still = refused_so_far();
  if (!still) return;
  answered_early(t, *still ? transaction::stage::refused : transaction::stage::carried_out);
  if (!*still) confirm_reported(t);
}

void rigctl_turns::answered_early(transaction& t, transaction::stage verdict) {
  t.now = verdict;
  held_for_ = t.owner;
  held_from_ = queued_;
}

// True when every report the set expects has come since it went out; the words that brought
// them are noted in refreshed.
bool rigctl_turns::reported(transaction& t) {
  std::vector<std::string> seen_words;
  std::size_t k = 0;
  for (const expected_report& check : t.confirm) {
    bool seen = false;
    for (const std::string& word : check.words) {
      const stored_reply r = rig_.reply(word);
      const bool since =
          r.count > t.report_counts[k++] && (!t.fence_order || r.order > *t.fence_order);
      if (since && r.generation == rig_.generation() && matches(r.data, check.pattern)) {
        seen = true;
        seen_words.push_back(word);
      }
    }
    if (!seen) return false;
  }
  t.refreshed = std::move(seen_words);
  return true;
}

// The words of a set confirmed early by their own report are the radio's word after it, as
// if a query had answered them. One confirmed by another word's report (VFO A's frequency by
// the IF report of a change of band) is not: its own report may still be on its way.
void rigctl_turns::confirm_reported(transaction& t) {
  for (const std::string& word : t.refreshed) {
    if (std::find(t.words.begin(), t.words.end(), word) == t.words.end()) continue;
    std::uint64_t& confirmed = confirmed_at_[word];
    confirmed = std::max(confirmed, t.sequence);
  }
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
  // A client whose set was answered before it freed the line, and that has asked again
  // meanwhile, goes behind the others that were waiting: it has had its turn.
  const void* const held_for = std::exchange(held_for_, nullptr);
  while (!queue_.empty()) {
    auto first = std::find_if(queue_.begin(), queue_.end(), [&](const auto& t) {
      return held_for == nullptr || t->owner != held_for || t->queued_as <= held_from_;
    });
    if (first == queue_.end()) first = queue_.begin();
    std::vector<std::shared_ptr<transaction>> batch{*first};
    std::string commands = (*first)->commands;
    std::size_t words = (*first)->words.size();
    if (batch.front()->what == transaction::kind::query) {
      for (auto t = queue_.begin(); t != queue_.end(); ++t) {
        if (t == first || (*t)->what != transaction::kind::query) continue;
        if (words + (*t)->words.size() > max_words_asked) break;
        batch.push_back(*t);
        commands += (*t)->commands;
        words += (*t)->words.size();
      }
    }
    // Counted before it goes, so that an answer cannot come between the send and the count.
    bool bare = true;
    for (const auto& t : batch) {
      t->counts.clear();
      for (const std::string& word : t->words) {
        t->counts.push_back(rig_.reply(word).count);
        bare = bare && answer_names_itself(rig_, word);
      }
      t->report_counts.clear();
      for (const expected_report& check : t->confirm) {
        for (const std::string& word : check.words) {
          t->report_counts.push_back(rig_.reply(word).count);
        }
      }
    }
    const bool set = batch.front()->what == transaction::kind::set;
    using marking = marker_ledger::marking;
    // Every text that goes to the line is counted, the keys' commands too, so a set sent while
    // nothing else is waiting on the radio needs no fence: a refusal after it is its own.
    const marking how = !set ? (bare ? marking::bare : marking::query) : marking::set;
    const marker_ledger::sending sent = markers_.send(commands, how, now);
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
      t->refusals_before = sent.refusals_before;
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
