// What the radio's reports print: the mode and filter lines, the S meter, and the VFO display
// with each VFO's receive and transmit role. Text out of the reply store, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "controller/reply_store.h"

namespace k2term {

/// Reads an int as formatted stream input does: leading white space, an optional sign,
/// decimal digits (leading zeros stay base 10), up to the first other character. False when
/// the text does not begin with a number that fits an int.
bool read_int(std::string_view text, int& value);

/// The lines a reply of word prints once stored: the filter line for FW, the mode line for
/// MD, the S-meter line for BG, the VFO display for FT; "" for every other word, and for data
/// that do not read. Then, when the reply is the answer a key waits for (store.answers), the
/// key's line, which takes the answer out. Caller holds store.guard.
std::string reply_lines_locked(reply_store& store, std::string_view word);

/// The line of a key's answer, made from the replies stored, with its newline; "" for an
/// answer that shows nothing more than the radio's reports did. Caller holds store.guard.
std::string answer_line_locked(const reply_store& store, const key_answers::answer& answer);

/// The radio's state as last reported, for the help key: the VFOs and their roles, the mode
/// and filter with the tuning step, RIT and XIT, power, preamp, attenuator, AGC, blanker and
/// the keyer's speed (cw_wpm, when the program has set one, else the radio's report). Caller
/// holds store.guard.
std::string radio_state_locked(const reply_store& store, int tuning_step,
                               std::optional<int> cw_wpm);

/// The VFO display: each VFO's frequency in kHz with its role, then the closing empty line. A
/// VFO whose report does not read as a frequency is left out rather than shown with an old or
/// invented figure. Caller holds store.guard.
std::string vfo_display_locked(const reply_store& store);

}  // namespace k2term
