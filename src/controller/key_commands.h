// The commands of the console's own keys, made from the radio's state as last reported: which
// VFO receives, whether RIT is on, what power it runs. Text in, text out; no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "controller/key_answers.h"
#include "controller/key_interpreter.h"
#include "controller/reply_store.h"

namespace k2term {

/// What a key sends, and the answer it waits for.
struct key_request {
  /// ";"-ended commands for the radio, in one write; the query the answer comes to is last.
  std::string commands;
  /// The word of that query ("IF", "PC", ...), or empty when nothing is awaited.
  std::string_view answer;
  answer_kind kind = answer_kind::frequency;
  /// What the key asks for, as a refusal names it: "RIT on", "Frequency 14074.00 kHz".
  std::string name;
  /// The word the command sets and its data as the radio would report it ("PC", "060"), for
  /// the next press before the answer comes; empty for a command whose result the radio
  /// reports at once by itself.
  std::string sets_word, sets_data;
};

/// What keys have set and the radio has not answered yet, by word ("PC": "060"): a key
/// pressed again before the answer steps or switches from there, not from the report.
using asked_data = std::map<std::string, std::string, std::less<>>;

/// The request for action (one that talks to the radio: tune_to to blanker), hz for tune_to.
/// An action that talks to no radio asks for nothing (empty commands). Caller holds
/// store.guard.
key_request request_for_locked(key_action action, std::int64_t hz, const reply_store& store,
                               const asked_data& asked = {});

/// The radio's reported power (PC data: three digits of tenths of a watt, a fourth digit 1 for
/// the high range in watts), as "5.0 W"; empty when it does not read.
std::string power_text(std::string_view pc);

/// A frequency in Hz as kHz with two decimals: "14074.00 kHz".
std::string khz_text(std::int64_t hz);

}  // namespace k2term
