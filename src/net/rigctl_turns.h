// The network port's turns on the radio's line. The port as a whole keeps at most one text
// of its own waiting on the radio (a query with its marker, or a set between two markers), so
// that a key's command never waits behind more than that one text. The clients' texts wait
// in one queue and go out in turn: each connection has at most one request on the radio, and
// a connection that is answered and asks again goes to the back, behind every other client.
// A query joins one already waiting or on its way when it asks the same words, and queries
// waiting together go out as one text, so clients reading at once cost the line one marker.
//
// A set is answered as soon as its verdict is in: a refusal that can only be its own, or the
// radio's report of the value it set; its closing marker is the verdict for a set the radio
// carries out without reporting it. Either way the set stays the port's one text on the line
// until its closing marker is answered.
//
// The turns also keep what the port knows of the stored replies: a word the port has set is
// not the radio's word again until the radio has replied with it after the set (its report
// of the set, or the answer to a later query).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/marker_ledger.h"
#include "radio/rig_link.h"

namespace k2term {

/// A report of the radio's that shows a set carried out: one of words, with data that begins
/// with pattern, where a '?' in the pattern stands for any character (a digit the radio does
/// not keep, such as the top two and the last of a frequency).
struct expected_report {
  std::vector<std::string> words;
  std::string pattern;
};

/// One text of the port's for the radio, and what became of it.
struct transaction {
  enum class kind {
    query,  ///< asks words: "FA;" goes out as "FA;ID;", "SM;" as it is
    set,    ///< changes the radio: "FA00014060000;" goes out as "ID;FA00014060000;ID;", or
            ///< without the first "ID;" while nothing else of the port's is on the line
  };
  enum class stage {
    queued,       ///< waiting for its turn
    on_line,      ///< sent; the radio's answer to its marker has not come
    answered,     ///< a query the radio has answered
    carried_out,  ///< a set the radio took without a refusal
    refused,      ///< a set the radio answered with "?;"
    timed_out,    ///< no answer within the wait, or no longer known whether one came
    lost,         ///< the line went, or did not take the text
  };

  kind what = kind::query;
  /// The radio's commands, each ended by ";".
  std::string commands;
  /// A query's words; a set's words whose stored replies it makes out of date.
  std::vector<std::string> words;
  /// A set: the reports that show it carried out, all of them; none for a set the radio does
  /// not report, whose verdict is its closing marker's.
  std::vector<expected_report> confirm;
  stage now = stage::queued;

  /// The words whose reply came between the text and its closing marker: a query's
  /// answers, a set's reports.
  std::vector<std::string> refreshed;

  /// True once it is answered, refused, carried out, timed out or lost.
  bool finished() const { return now != stage::queued && now != stage::on_line; }

 private:
  friend class rigctl_turns;
  std::size_t waiters = 0;  // requests that wait on it; a text nobody waits on is not sent
  std::optional<marker_ledger::ticket> fence;    // a set that went out with one
  std::optional<marker_ledger::ticket> closing;  // none for a query whose answers name themselves
  std::optional<std::uint64_t> refusals_before;  // a set that went out without its fence
  std::optional<std::uint64_t> fence_order;      // where the fence's answer stands among replies
  std::vector<std::uint64_t> report_counts;      // each confirm word's reply count when it went
  const void* owner = nullptr;                   // a set's request, to tell its next text
  std::uint64_t queued_as = 0;                   // its place among the texts queued
  std::chrono::steady_clock::time_point sent_at{};
  std::uint64_t sequence = 0;         // when it went out, among the port's texts
  std::vector<std::uint64_t> counts;  // its words' reply counts when it went out
};

/// The queue, the one text on the line, and what the stored replies are worth. Used on the
/// server's thread only; the ledger is shared with whatever else sends markers.
class rigctl_turns {
 public:
  using clock = std::chrono::steady_clock;

  /// How long a text on the line waits for the radio's answer to its marker.
  static constexpr std::chrono::milliseconds answer_wait{2000};

  /// Both outlive the turns.
  rigctl_turns(rig_link& rig, marker_ledger& markers) : rig_(rig), markers_(markers) {}
  rigctl_turns(const rigctl_turns&) = delete;
  rigctl_turns& operator=(const rigctl_turns&) = delete;

  /// A query of words. Joins a query that asks them all and went out after the newest set of
  /// any of them, or is still waiting for its turn; otherwise queues a new one.
  std::shared_ptr<transaction> ask(const std::vector<std::string>& words);

  /// A set, queued behind every text waiting: commands change the words listed, and confirm
  /// lists the reports that show them carried out. owner names who asks (its connection's
  /// session), so that a client whose set is answered before it frees the line, and who asks
  /// again, does not go ahead of those who waited for that line.
  std::shared_ptr<transaction> set(std::string commands, std::vector<std::string> words,
                                   std::vector<expected_report> confirm = {},
                                   const void* owner = nullptr);

  /// The request waiting on t no longer does (answered by its own wait, or its client has
  /// gone). A text nobody waits on leaves the queue if it has not gone out: a set whose
  /// request was answered timeout is not carried out after all, and the queue never holds
  /// more than one text for each connection.
  void release(const std::shared_ptr<transaction>& t);

  /// Finishes the text on the line once the radio has answered it (or the wait is over, or
  /// the line has gone), and sends the next one in the queue.
  void update(clock::time_point now);

  /// When update() has something to do by itself: the text on the line or the ledger's
  /// probe runs out of wait.
  std::optional<clock::time_point> deadline();

  /// True when the stored reply of word is the radio's word now, as far as the port knows:
  /// reported on this line, not set by the port since its last answered query, and, for the
  /// filter width, reported after the newest mode report (each mode has its own filters).
  bool current(std::string_view word);

  /// Texts waiting for their turn, and whether one is on the line.
  std::size_t queued() const { return queue_.size(); }
  bool on_line() const { return !on_line_.empty(); }

 private:
  // Most words asked in one text; queries waiting together beyond that wait their turn.
  static constexpr std::size_t max_words_asked = 6;

  void finish(clock::time_point now);
  void decide_early(transaction& t);
  void answered_early(transaction& t, transaction::stage verdict);
  bool reported(transaction& t);
  void settle(transaction& t);
  void confirm_reported(transaction& t);
  void send_next(clock::time_point now);

  rig_link& rig_;
  marker_ledger& markers_;
  std::deque<std::shared_ptr<transaction>> queue_;
  std::vector<std::shared_ptr<transaction>> on_line_;  // one set, or queries sent together
  std::uint64_t sent_ = 0;    // texts sent so far: the sequence of the newest
  std::uint64_t queued_ = 0;  // texts queued so far
  // The owner of a set answered before it freed the line, and the texts queued by then.
  const void* held_for_ = nullptr;
  std::uint64_t held_from_ = 0;
  // Per word: the sequence of the newest set that changed it, and of the newest answered
  // query that brought its reply.
  std::map<std::string, std::uint64_t, std::less<>> set_at_;
  std::map<std::string, std::uint64_t, std::less<>> confirmed_at_;
  // Per word set and not yet confirmed: the order of the reply that answered the set's
  // closing marker. A reply stored after it is from after the set.
  std::map<std::string, std::uint64_t, std::less<>> settled_at_;
};

}  // namespace k2term
