#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k2sim {

/// Upper-cases ASCII letters only: the radio's words are ASCII and the locale must not matter.
std::string to_upper_ascii(std::string_view text);

/// The value of `text` when it is exactly `count` decimal digits, else nothing.
std::optional<std::int64_t> parse_digits(std::string_view text, std::size_t count);

/// A non-negative value as exactly `width` digits, zero-padded on the left.
std::string zero_padded(std::int64_t value, std::size_t width);

}  // namespace k2sim
