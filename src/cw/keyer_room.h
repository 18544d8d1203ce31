// The sender's questions whether the radio's CW buffer has room ("KY;") and the radio's
// answers ("KY0;" room, "KY1;" full), counted against each other. Every answer looks alike,
// so only their count tells which question one answers: each question is given the number
// its answer brings, and the number is never set back, so an answer that comes late lands
// on its own question, not on the next one. No I/O: the sender reads the reply store and
// writes the line, and tells this what it read and wrote.
//
// One write's questions are out at a time: a lone question, or the two around a chunk of
// text ("KY;KY text;KY;"), so that a refusal ("?;") that arrives between their answers is
// the radio's answer to that text and to nothing else on the line. When nothing at all has
// gone to the line since the question whose answer gave the room, that question is the one
// in front of the text, and the chunk goes with one question behind it ("KY text;KY;").
// While questions are out nothing more is asked and no text goes. What a count of answers cannot
// survive is a question the radio never answers: after answer_wait without its answer the questions
// out are taken as lost, and the count is found again from the answers that have come. An answer
// that still comes after that, with nothing out, is counted then; one that comes later still, while
// the next question is out, is the one case taken for another's, and that is why the wait is long
// beside the tenth of a second a radio takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace k2term {

/// The count of room questions and answers, for the one sender of KY text. Not thread-safe:
/// the sender holds its guard around every call.
class keyer_room {
 public:
  using clock = std::chrono::steady_clock;

  /// How long the questions of a write wait for their answers before they count as lost.
  static constexpr std::chrono::milliseconds answer_wait{3000};
  /// A radio that answers nothing and takes nothing this long, while text waits, is silent.
  static constexpr std::chrono::milliseconds silence_limit{5000};

  /// The refusals the radio had sent when its KY answer number `count` arrived; nullopt when
  /// that is not known.
  using refusals_at = std::function<std::optional<std::uint64_t>(std::uint64_t count)>;

  /// What one look at the answers found.
  struct news {
    /// An answer came: the radio is there.
    bool heard = false;
    /// The answers the room waited for came, and said the buffer is full.
    bool full = false;
    /// The radio refused the text between the two questions around it.
    bool refused = false;
    /// The questions out went unanswered for answer_wait: the count is found again.
    bool lost = false;
    /// Nothing has answered or taken anything for silence_limit while text waited.
    bool silent = false;
  };

  /// Counts from `answers`, the KY answers stored so far: at start, and on a line that came
  /// back, whose radio never heard the questions asked on the old one. Room is not known.
  void restart(std::uint64_t answers);

  /// What one write of the sender's asked.
  enum class write {
    question,             ///< a lone "KY;"
    text_between,         ///< "KY;KY text;KY;": a question in front of the text and one after
    text_after_question,  ///< "KY text;KY;", nothing on the line since the last question
  };
  /// A write's questions went to the line at `now`. Text uses the room up.
  void asked(write what, clock::time_point now);

  /// Looks at the answers: `answers` stored so far, `newest` the data of the last of them,
  /// refusals as the reply store remembers them.
  news look(std::uint64_t answers, std::string_view newest, const refusals_at& refusals,
            clock::time_point now);

  /// A write the line did not take: the radio heard nothing of it.
  void write_failed(clock::time_point now);
  /// Nothing waits to be sent: silence does not count, so a radio switched on after a quiet
  /// spell gets the next text as a radio that answers.
  void nothing_waiting() { silent_since_.reset(); }

  /// The radio's last answer said it has room, and no text has gone since.
  bool room() const { return room_; }
  /// A write's questions are out: nothing more may be asked, and no text go, until their
  /// answers have come or they count as lost.
  bool asking() const { return asking_; }
  /// When look() has something to do without a new answer: the questions out count as lost,
  /// or the radio as silent.
  std::optional<clock::time_point> deadline() const;

 private:
  std::uint64_t asked_ = 0;  // the answer count the newest question's answer brings
  std::uint64_t heard_ = 0;  // answers looked at
  std::uint64_t fence_ = 0;  // the answer of the question in front of the text out, or 0
  bool asking_ = false;
  bool room_ = false;
  clock::time_point asked_at_{};
  std::optional<clock::time_point> silent_since_;  // no answer since, while text waited
};

}  // namespace k2term
