// Status lines that count what they stand for ("CW stopped 12 more times"): the count read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k2rig {

/// N when `line` is `prefix`, a number N and then `one` (for 1) or `many`; nothing otherwise.
inline std::optional<std::uint64_t> counted_in(std::string_view line, std::string_view prefix,
                                               std::string_view one, std::string_view many) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  const std::size_t digits = line.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  const std::uint64_t n = std::stoull(std::string(line.substr(0, digits)));
  return line.substr(digits) == (n == 1 ? one : many) ? std::optional(n) : std::nullopt;
}

}  // namespace k2rig
