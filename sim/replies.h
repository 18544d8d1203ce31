#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/radio_state.h"

namespace k2sim {

/// The radio's answer to a query of `word` ("FA", "IF", "DS", ...) in the current command set, or
/// nothing when the word cannot be queried.
std::optional<std::string> query_reply(std::string_view word, const radio_state& state);

/// The 38-character IF reply. `band_changed` raises its band-change flag, which only the extended
/// sets carry.
std::string if_reply(const radio_state& state, bool band_changed);

}  // namespace k2sim
