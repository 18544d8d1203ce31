#pragma once

#include <string>

#include "sim/radio_state.h"

namespace k2sim {

/// Bit 7 of a display byte: a decimal point after that character.
inline constexpr unsigned char display_point = 0x80;

/// The DS reply: "DS", eight display bytes, two status bytes, ";". The display shows the receive
/// frequency in kHz to 10 Hz with its decimal point as bit 7. The status bytes' lower bits are
/// this simulator's own layout; the first always has bit 7 set, as the radio's does. No byte
/// inside is ';' or NUL, so a controller's framing sees one reply.
std::string display_reply(const radio_state& state);

}  // namespace k2sim
