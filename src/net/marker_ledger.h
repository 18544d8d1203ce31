// The markers on the radio's line, counted once for everything that waits on the radio's
// answers with them. The network port is the one that does; the morse sender counts its KY
// answers by themselves and sends no marker.
//
// A text sent with the marker "ID;" behind it has been answered once the radio's answer to
// that marker is back: the radio answers in order, and answers ID exactly once. But every ID
// answer looks alike, so only their count tells which marker came back. The count is kept
// exactly, and never set back: a radio that answers late still answers each marker, and its
// late answers land on the markers they belong to.
//
// What the count cannot survive is a marker the radio never answers (switched off, a command
// lost on the line): every later answer would then be taken for the one before it. So after
// a wait that runs out, a text the line did not take whole, or a new line, the ledger sends
// a second kind of marker, "K2;", that nothing else sends and that prints nothing on the
// operator's screen, and sends no ID marker while it is out. When its answer comes, every ID
// marker sent before it has been answered or lost for good, and the count starts afresh from
// the answers that have come. Until then the tickets of the earlier markers read unknown.
//
// A set goes between two markers: a refusal that comes between their answers is the set's own.
// The first marker, the fence, keeps out the refusals of what was sent before the set; when
// nothing sent through the ledger's link is still waiting for the radio, the line is quiet and
// the fence is left out, so that the set's own answer (its report, or a refusal) is the first
// that comes back. A question whose answers name themselves (SM, TQ) needs no marker at all
// while the count is sure: its answers are counted by their own word.
//
// Whatever puts markers on the line sends them through the one ledger, which may be called
// from any thread. The network port sends one text at a time, in its clients' turns: it sends
// with send(), waits for its tickets with where() after each stored reply, calls gave_up()
// when its own wait runs out, and calls update() when it wakes, so that the probe goes out
// again and its answer is seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "radio/rig_link.h"

namespace k2term {

/// The ledger of markers on the one line. Every method may be called from any thread.
class marker_ledger {
 public:
  using clock = std::chrono::steady_clock;

  /// How long the resynchronising probe may stay unanswered before it is sent again.
  static constexpr std::chrono::milliseconds probe_wait{2000};

  /// One marker sent: the count of ID answers that its answer brings, in the ledger's epoch.
  struct ticket {
    std::uint64_t epoch = 0;
    std::uint64_t count = 0;
  };

  /// How a text goes out.
  enum class marking {
    query,       ///< with the marker behind it: "FA;ID;"
    bare,        ///< with no marker, for words whose answers name themselves: "SM;TQ;"
    set,         ///< between two markers, the first left out while the line is quiet
  };

  /// What became of a text given to send().
  struct sending {
    enum class outcome {
      sent,  ///< on the line whole, with its markers
      lost,  ///< the line is lost or did not take the text
      busy,  ///< the ledger is finding its count again: nothing may be sent until it has
    };
    outcome result = outcome::lost;
    /// The marker in front of a set that went out with one.
    std::optional<ticket> fence;
    /// The marker behind a text that went out with one.
    std::optional<ticket> closing;
    /// For a set that went out without its fence: the refusals that had come by then. Every
    /// refusal after it and before the closing marker's answer is the set's own.
    std::optional<std::uint64_t> refusals_before;
  };

  /// Where a marker stands.
  enum class state {
    waiting,   ///< not answered yet
    answered,  ///< the radio has answered it, and everything sent before it
    unknown,   ///< the count was found again since, or the line changed: answered or lost
  };

  /// rig outlives the ledger.
  explicit marker_ledger(rig_link& rig) : rig_(rig) {}
  marker_ledger(const marker_ledger&) = delete;
  marker_ledger& operator=(const marker_ledger&) = delete;

  /// Sends commands (";"-ended texts) marked as how says, in one text so that nothing gets
  /// between. A fence ("ID;" in front) makes a refusal ("?;") that arrives between the two
  /// markers' answers the radio's answer to these commands and to nothing sent before them.
  /// A bare text is busy while the count is being found.
  sending send(std::string_view commands, marking how, clock::time_point now);

  /// For a fenced set whose fence is answered and whose closing marker is not: true when a
  /// refusal has come after the fence (the set's own), false when none has; nullopt when that
  /// is not known. A set sent without its fence gives refusals_before in place of the fence.
  std::optional<bool> refused_so_far(const ticket& fence, const ticket& closing);
  std::optional<bool> refused_so_far(std::uint64_t refusals_before, const ticket& closing);

  /// The place among all stored replies (stored_reply::order) of the answer to marker t, while
  /// it is the newest marker answer; nullopt otherwise.
  std::optional<std::uint64_t> answer_order(const ticket& t);

  /// Where ticket t stands.
  state where(const ticket& t);

  /// For a fenced text whose closing marker is answered: true when the radio refused one of
  /// its commands, false when it carried them all out; nullopt when that is no longer known.
  std::optional<bool> refused(const ticket& fence, const ticket& closing);
  /// The same for a set sent without its fence.
  std::optional<bool> refused(std::uint64_t refusals_before, const ticket& closing);

  /// A wait for a marker ran out: the radio may have lost markers, so the count is found
  /// again before the next one goes out.
  void gave_up(clock::time_point now);

  /// Notices a new line and the probe's answer, and sends the probe again when its wait is
  /// over. Call it after replies have been stored and at deadline().
  void update(clock::time_point now);

  /// When update() has something to do by itself; nullopt while nothing is due.
  std::optional<clock::time_point> deadline();

  /// True while the count is being found again: send() answers busy.
  bool resynchronising();

 private:
  void start_locked();
  void follow_line_locked(clock::time_point now);
  void resynchronise_locked(clock::time_point now);
  void send_probe_locked(clock::time_point now);
  bool quiet_locked();
  bool counted_send_locked(const std::string& text);

  rig_link& rig_;
  std::mutex guard_;  // everything below
  bool started_ = false;
  std::uint64_t generation_ = 0;      // the line generation the count belongs to
  std::uint64_t epoch_ = 1;           // one more each time the count is found again
  std::uint64_t id_sent_ = 0;         // the ID count the newest marker's answer brings
  std::uint64_t first_of_epoch_ = 0;  // the count of the epoch's first marker
  std::uint64_t k2_seen_ = 0;         // probe answers accounted for
  std::uint64_t probes_out_ = 0;      // probes sent and not answered: late, or lost
  std::uint64_t answers_needed_ = 0;  // probe answers that prove the count, while finding it
  bool resynchronising_ = false;
  clock::time_point probe_sent_{};
  // The link's number of the ledger's newest text (rig_link::texts_sent), when the link
  // counts them and it is known.
  std::optional<std::uint64_t> mine_;
};

}  // namespace k2term
