// One client's requests run against the radio: reads answered from the radio's reports
// where it has made them and queries where it has not, sets sent in the client's turn and
// answered with the radio's verdict. Nothing here blocks: a request that needs the radio
// waits for its turn and the radio's answer, and is looked at again later.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/rigctl_job.h"
#include "net/rigctl_protocol.h"
#include "net/rigctl_turns.h"
#include "radio/rig_link.h"

namespace k2term {

/// The requests of one connection, one at a time, in the order they came.
class rigctl_session {
 public:
  using clock = std::chrono::steady_clock;

  /// How long a request's text may wait for its turn before the request answers timeout.
  /// Once on the line, the text waits rigctl_turns::answer_wait for the radio.
  static constexpr std::chrono::milliseconds turn_wait = rigctl_turns::answer_wait;

  /// rig, turns and what context points to must outlive the session; the session, the turns
  /// and the guard are used on one thread.
  rigctl_session(rig_link& rig, rigctl_turns& turns, session_context context = {})
      : rig_(rig), turns_(turns), context_(std::move(context)), job_(rig, turns, context_) {}
  /// A request still waiting gives up its place in the queue.
  ~rigctl_session();
  rigctl_session(const rigctl_session&) = delete;
  rigctl_session& operator=(const rigctl_session&) = delete;

  /// Runs one request line (without its line ending). Returns its answer ("" for a blank
  /// line), or nullopt when it waits for the radio: then call resume until it answers. Must
  /// not be called while a request waits.
  std::optional<std::string> run(std::string_view line, clock::time_point now);

  /// The waiting request's answer once the radio has answered, the line is lost or the wait
  /// is over; nullopt while it still waits (or nothing waits).
  std::optional<std::string> resume(clock::time_point now);

  /// True while a request waits for the radio.
  bool waiting() const { return waiting_; }

  /// When the waiting request gives up if its text is still waiting for its turn; nullopt
  /// when that is not what it waits for.
  std::optional<clock::time_point> deadline() const;

  /// True once a quit (without arguments) has been answered: the connection ends after its
  /// answer.
  bool finished() const { return finished_; }

  /// True while the client's set that keys the transmitter is on the line: a connection that
  /// ends now may leave the radio keyed.
  bool keying_on_line() const;

 private:
  std::optional<std::string> advance(clock::time_point now);
  rigctl_step plan();
  std::string finish(int code);
  void note_ptt(transaction::stage outcome, clock::time_point now);
  const rigctl::request& request() const { return job_.request(); }

  rig_link& rig_;
  rigctl_turns& turns_;
  session_context context_;
  rigctl_job job_;  // the request at work
  bool waiting_ = false;
  bool finished_ = false;
  std::shared_ptr<transaction> pending_;
  clock::time_point deadline_{};
  clock::time_point now_{};         // the time advance() was called with
  std::vector<std::string> asked_;  // the words of its query on its way
};

}  // namespace k2term
