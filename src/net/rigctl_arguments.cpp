/*
 * Turns argument words into typed values and checks frequencies against the radio's ranges; number
 * readers share one strict parser, so a partly numeric word is rejected rather than cut short.
 */
#include "net/rigctl_arguments.h"

#include <charconv>
#include <cmath>

#include "net/rigctl_radio_terms.h"

namespace k2term::rigctl {

namespace {

template <typename number>
std::optional<number> whole(std::string_view text) {
  number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "25x" parses as 25 but leaves end at the x, so it fails here, as do an empty word and an
  // out-of-range number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> whole_number(std::string_view word) {
  return whole<int>(word);
}

std::optional<double> decimal(std::string_view word) {
  if (word.empty() || word[0] == '+') return std::nullopt;
  const auto value = whole<double>(word);
  // from_chars also accepts "inf" and "nan", which would otherwise get through.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> frequency(std::string_view word) {
  const auto hz = decimal(word);
  // Tested before rounding: "-0.4" is rejected rather than becoming 0, and llround gets a value
  // that fits.
  if (!hz || *hz < 0 || *hz >= 1e12) return std::nullopt;
  return std::llround(*hz);
}

std::optional<vfo> vfo_named(std::string_view word) {
  if (word == "VFOA") return vfo::a;
  if (word == "VFOB") return vfo::b;
  if (word == "currVFO" || word == "RX") return vfo::current;
  if (word == "TX") return vfo::transmit;
  return std::nullopt;
}

level level_named(std::string_view word) {
  if (word == "STRENGTH") return level::strength;
  if (word == "RFPOWER") return level::rfpower;
  if (word == "KEYSPD") return level::keyspd;
  if (word == "PREAMP") return level::preamp;
  if (word == "ATT") return level::att;
  return level::other;
}

bool receivable(std::int64_t hz) {
  return hz >= receive_range().low && hz <= receive_range().high;
}

bool transmittable(std::int64_t hz) {
  // Both band edges count as inside; a frequency between two bands matches none.
  for (const frequency_range& band : transmit_ranges()) {
    if (hz >= band.low && hz <= band.high) return true;
  }
  return false;
}

}  // namespace k2term::rigctl
