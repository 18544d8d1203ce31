// The commands of the console's own keys, made from the radio's state as last reported: which
// VFO receives, whether RIT is on, what power it runs. Text in, text out; no I/O.
#pragma once

#include <cstdint>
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
};

/// The request for action (one that talks to the radio: tune_to to blanker), hz for tune_to.
/// An action that talks to no radio asks for nothing (empty commands). Caller holds
/// store.guard.
key_request request_for_locked(key_action action, std::int64_t hz, const reply_store& store);

/// The radio's reported power (PC data: three digits of tenths of a watt, a fourth digit 1 for
/// the high range in watts), as "5.0 W"; empty when it does not read.
std::string power_text(std::string_view pc);

/// A frequency in Hz as kHz with two decimals: "14074.00 kHz".
std::string khz_text(std::int64_t hz);

}  // namespace k2term
