// The words of a request's arguments as the library's clients write them: numbers, VFO names,
// frequencies and level names. Each reader says nullopt for a word that does not read as what
// it should be.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/rigctl_protocol.h"

namespace k2term::rigctl {

/// A whole number written in full ("25", "-1"); no sign of "+", nothing after it.
std::optional<int> whole_number(std::string_view word);

/// A finite decimal ("0.5", "-150", "14074000.000000"); no leading "+".
std::optional<double> decimal(std::string_view word);

/// A frequency as clients write it, often with decimals, rounded to the Hz; at least 0 and
/// under 10^12 Hz (the radio's 11 digits).
std::optional<std::int64_t> frequency(std::string_view word);

/// The library's names of the radio's VFOs (VFOA, VFOB) and of their roles (currVFO and RX
/// for the receiving one, TX for the transmitting one).
std::optional<vfo> vfo_named(std::string_view word);

/// The level a get_level or set_level names; level::other for any name k2term does not serve.
level level_named(std::string_view word);

/// True for a frequency the radio receives on, as the state block advertises.
bool receivable(std::int64_t hz);

/// True for a frequency in one of the bands the radio transmits in, as the state block
/// advertises.
bool transmittable(std::int64_t hz);

}  // namespace k2term::rigctl
