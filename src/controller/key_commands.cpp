#include "controller/key_commands.h"

#include <algorithm>
#include <cstdio>

namespace k2term {

namespace {

// Power steps of 1 W, in the tenths of a watt of the radio's low range.
constexpr int power_step = 10;

// The marker behind a command whose result the radio reports by itself (a frequency, the
// VFOs): its answer comes after those reports, prints nothing, and is the answer of no other
// part of the program (the network port's markers are ID and K2).
constexpr std::string_view report_marker = "LK";

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string zero_padded(std::int64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
  return text;
}

// The data of word as the keys last set it, or as the radio last reported it.
std::string_view data_of(const asked_data& asked, std::string_view word,
                         const std::string& reported) {
  const auto set = asked.find(word);
  return set != asked.end() ? std::string_view(set->second) : std::string_view(reported);
}

// RIT and XIT as last set or reported: the IF report's flags once one has come, else RT, XT.
bool flag_on(const reply_store& store, const asked_data& asked, std::size_t if_position,
             std::string_view word, const std::string& reported) {
  if (const auto set = asked.find(word); set != asked.end()) return set->second == "1";
  if (store.IF.size() > if_position) return store.IF[if_position] == '1';
  return reported == "1";
}

constexpr std::size_t if_rit_flag = 21;
constexpr std::size_t if_xit_flag = 22;

key_request query_after(std::string commands, std::string_view word, answer_kind kind,
                        std::string name, std::string sets_word = {}, std::string sets_data = {}) {
  return {commands + std::string(word) + ";",
          word,
          kind,
          std::move(name),
          std::move(sets_word),
          std::move(sets_data)};
}

key_request switch_request(std::string_view word, std::string_view on_data,
                           std::string_view off_data, bool on, answer_kind kind,
                           std::string_view name) {
  const std::string data(on ? on_data : off_data);
  return query_after(std::string(word) + data + ";", word, kind,
                     std::string(name) + (on ? " on" : " off"), std::string(word), data);
}

key_request power_step_request(const reply_store& store, const asked_data& asked, int direction) {
  const std::string_view pc = data_of(asked, "PC", store.PC);
  if (pc.size() < 3 || !all_digits(pc.substr(0, 3))) {
    // The start-up sets the power but the radio never says what it is: ask, and step from
    // the answer next time.
    return query_after("", "PC", answer_kind::power, "Power");
  }
  const int now = std::stoi(std::string(pc.substr(0, 3)));
  // Past the top the radio clamps to its highest power, as it does for every program.
  const int wanted = std::clamp(now + direction * power_step, 0, 999);
  std::string data = zero_padded(wanted, 3);
  if (pc.size() >= 4) data += pc[3];  // the range, as reported
  return query_after("PC" + data + ";", "PC", answer_kind::power,
                     direction > 0 ? "Power up" : "Power down", "PC", data);
}

}  // namespace

std::string khz_text(std::int64_t hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld kHz", static_cast<long long>(hz / 1000),
                static_cast<long long>(hz % 1000 / 10));
  return text;
}

std::string power_text(std::string_view pc) {
  if (pc.size() < 3 || !all_digits(pc.substr(0, 3))) return {};
  const int value = std::stoi(std::string(pc.substr(0, 3)));
  if (pc.size() >= 4 && pc[3] == '1') return std::to_string(value) + " W";
  return std::to_string(value / 10) + "." + std::to_string(value % 10) + " W";
}

key_request request_for_locked(key_action action, std::int64_t hz, const reply_store& store,
                               const asked_data& asked) {
  switch (action) {
    case key_action::tune_to: {
      // The VFO the arrows move, the one the radio receives on.
      const std::string vfo = store.FR == "1" ? "FB" : "FA";
      return query_after(vfo + zero_padded(hz, 11) + ";", report_marker, answer_kind::frequency,
                         "Frequency " + khz_text(hz));
    }
    case key_action::rit: {
      const bool on = !flag_on(store, asked, if_rit_flag, "RT", store.RT);
      return query_after(on ? "RT1;" : "RT0;", "IF", answer_kind::rit_xit,
                         on ? "RIT on" : "RIT off", "RT", on ? "1" : "0");
    }
    case key_action::xit: {
      const bool on = !flag_on(store, asked, if_xit_flag, "XT", store.XT);
      return query_after(on ? "XT1;" : "XT0;", "IF", answer_kind::rit_xit,
                         on ? "XIT on" : "XIT off", "XT", on ? "1" : "0");
    }
    case key_action::offset_up:
      return query_after("RU;", "IF", answer_kind::rit_xit, "RIT/XIT offset up");
    case key_action::offset_down:
      return query_after("RD;", "IF", answer_kind::rit_xit, "RIT/XIT offset down");
    case key_action::offset_clear:
      return query_after("RC;", "IF", answer_kind::rit_xit, "RIT/XIT offset clear");
    case key_action::split: {
      // Any receive VFO set ends split on the radio; split is VFO A receiving, B transmitting.
      if (!store.FR.empty() && !store.FT.empty() && store.FR != store.FT) {
        return query_after("FR" + store.FR + ";", report_marker, answer_kind::split, "Split off");
      }
      return query_after(store.FR == "0" ? "FT1;" : "FR0;FT1;", report_marker, answer_kind::split,
                         "Split on");
    }
    case key_action::swap_vfos:
      return query_after("SW09;", report_marker, answer_kind::swap_vfos, "A/B");
    case key_action::copy_vfo:
      return query_after("SW10;", report_marker, answer_kind::copy_vfo, "A=B");
    case key_action::power_up:
      return power_step_request(store, asked, +1);
    case key_action::power_down:
      return power_step_request(store, asked, -1);
    case key_action::preamp:
      return switch_request("PA", "1", "0", data_of(asked, "PA", store.PA) != "1",
                            answer_kind::preamp, "Preamp");
    case key_action::attenuator: {
      const std::string_view ra = data_of(asked, "RA", store.RA);
      return switch_request("RA", "01", "00", ra.empty() || ra.back() != '1',
                            answer_kind::attenuator, "Attenuator");
    }
    case key_action::agc: {
      const bool slow = data_of(asked, "GT", store.GT).starts_with("002");
      return query_after(slow ? "GT004;" : "GT002;", "GT", answer_kind::agc,
                         slow ? "AGC slow" : "AGC fast", "GT", slow ? "004" : "002");
    }
    case key_action::blanker:
      // Every set steps the radio's blanker to its next mode, whatever it carries.
      return query_after("NB1;", "NB", answer_kind::blanker, "Noise blanker");
    default:
      return {};
  }
}

}  // namespace k2term
