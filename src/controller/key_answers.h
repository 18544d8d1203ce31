// What the console's keys wait to hear from the radio. The radio reports few of the changes a
// host makes (none of RIT, power, preamp or AGC), so each such key sends a query behind its
// command; the answer to that query makes the key's status line, from the radio's own word,
// and a refusal ("?;") that arrives before it says the radio did not carry the command out.
// Plain data with no I/O and no lock: the reply store holds it under its guard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace k2term {

/// Which status line an awaited answer makes.
enum class answer_kind {
  frequency,   ///< a typed frequency: nothing when taken (the radio's reports show it)
  rit_xit,     ///< RIT, XIT and the offset, from IF
  split,       ///< split on or off, from FR and FT
  swap_vfos,   ///< A/B, from FR and FT
  copy_vfo,    ///< A=B, from FA and FB
  power,       ///< from PC
  preamp,      ///< from PA
  attenuator,  ///< from RA
  agc,         ///< from GT
  blanker,     ///< from NB
};

/// The answers the keys wait for, oldest first.
class key_answers {
 public:
  using clock = std::chrono::steady_clock;

  /// Answers waited for at most; a key past it forgets the oldest.
  static constexpr std::size_t max_awaited = 16;
  /// How long an answer is waited for: one that comes later makes no line, so that a radio
  /// switched off and on does not print the lines of keys pressed long before.
  static constexpr std::chrono::seconds answer_limit{5};

  /// A key's answer that has come.
  struct answer {
    answer_kind kind = answer_kind::frequency;
    /// What the key asked for, as its refusal names it: "RIT on", "Power".
    std::string name;
    /// A refusal came between the key's command and the answer.
    bool refused = false;
  };

  /// A key sent its command with a query of word (two letters) behind it; refusals is the
  /// count of refusals so far.
  void expect(std::string_view word, answer_kind kind, std::string name, std::uint64_t refusals,
              clock::time_point now);

  /// A reply of word has been stored, with refusals counted so far: the oldest answer waited
  /// for with that word, if any, is taken out. A reply of the word that the radio sent for
  /// another reason before the answer is taken for it; it is the radio's word too.
  std::optional<answer> take(std::string_view word, std::uint64_t refusals, clock::time_point now);

  /// True while an answer with word is waited for.
  bool awaits(std::string_view word, clock::time_point now) const;

  /// The line has changed: no answer is coming.
  void clear() { awaited_.clear(); }

  /// Answers waited for now.
  std::size_t size() const { return awaited_.size(); }

 private:
  struct awaited {
    std::string word;
    answer_kind kind;
    std::string name;
    std::uint64_t refusals;  // counted when the command went; later refusals are its own
    clock::time_point asked;
  };
  std::deque<awaited> awaited_;
};

}  // namespace k2term
