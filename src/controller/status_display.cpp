/*
 * Turns stored replies into lines of text. A reply that has just been stored goes through
 * reply_lines_locked, which adds the line of a key waiting for it, while radio_state_locked
 * describes the whole store at once. Small readers return an empty string or nothing for data they
 * cannot read, and each caller then leaves the line out, shows the raw reply or writes "not
 * reported". The functions given the store read its fields without locking, so guard must be held
 * throughout the call.
 */
#include "controller/status_display.h"

#include <charconv>
#include <cstdio>

#include "base/radio_modes.h"
#include "base/white_space.h"
#include "controller/key_commands.h"

namespace k2term {

namespace {

// Reads a frequency report's Hz digits as kHz with two decimals: the digits from 10 MHz
// down to 10 Hz, with the point after the fifth. Anything but digits there would show a
// made-up figure, so such data read as nothing.
bool read_khz(const std::string& hz, double& khz) {
  // Eight characters are the least for which both cuts below stay in range; substr throws when it
  // starts past the end. "00007030125" gives "07030.12", so 7030.12 kHz: the last digit is cut
  // off, not rounded.
  if (hz.size() < 8) return false;
  const std::string cut = hz.substr(3, 5) + '.' + hz.substr(8, 2);
  for (std::size_t i = 0; i < cut.size(); ++i) {
    // Index 5 is the point put in above. Without this check from_chars would stop at a bad
    // character and still succeed, reading "14x60.00" as 14.
    if (i != 5 && (cut[i] < '0' || cut[i] > '9')) return false;
  }
  return std::from_chars(cut.data(), cut.data() + cut.size(), khz).ec == std::errc();
}

std::string two_decimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The newline belongs to the line, so a VFO that does not read leaves no blank line behind.
std::string vfo_line(const std::string& report, const char* vfo, const char* role) {
  double khz = 0;
  if (!read_khz(report, khz)) return {};
  return two_decimals(khz) + " Khz. VFO " + vfo + ' ' + role + '\n';
}

std::string vfo_lines_locked(const reply_store& store) {
  // Neither VFO is shown until both frequencies have been reported.
  if (store.FA.empty() || store.FB.empty()) return {};
  const auto a = [&](const char* role) { return vfo_line(store.FA, "A", role); };
  const auto b = [&](const char* role) { return vfo_line(store.FB, "B", role); };
  // Equal values mean one VFO does both jobs and gets the only line; two empty ones match neither
  // digit and show nothing. When they differ, FT decides the roles, and A is printed first either
  // way: FR "0" with FT "1" gives A as receiver, then B as transmitter.
  if (store.FR == store.FT) {
    if (store.FT == "0") return a("Receive and transmit");
    if (store.FT == "1") return b("Receive and transmit");
  } else if (store.FT == "0") {
    return a("Transmit ") + b("Receive ");
  } else if (store.FT == "1") {
    return a("Receive ") + b("Transmit ");
  }
  return {};
}

}  // namespace

// from_chars rather than a string stream: a stream costs tens of microseconds on every
// status line once the line's gaps have left the caches cold.
bool read_int(std::string_view text, int& value) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end && is_blank(*p)) ++p;
  // from_chars takes a minus sign but no plus, so the plus is skipped by hand. "+-5" has to be
  // turned away here, or it would then read as -5.
  if (p != end && *p == '+') {
    ++p;
    if (p != end && *p == '-') return false;
  }
  // Parsing into a local leaves value untouched on failure, which includes a number too large for
  // an int. "0500" gives 500, and "12a" gives 12.
  int number = 0;
  if (std::from_chars(p, end, number).ec != std::errc()) return false;
  value = number;
  return true;
}

namespace {

std::string report_lines_locked(const reply_store& store, std::string_view word) {
  int number = 0;
  if (word == "FW" && read_int(store.FW, number)) return std::to_string(number) + " Hz filter\n";
  if (word == "MD" && read_int(store.MD, number)) {
    const auto mode = mode_of_digit(number);
    return mode ? std::string(mode->screen_name) + '\n' : std::string();
  }
  if (word == "BG" && !store.BG.empty() && read_int(store.BG, number)) {
    return "S meter = " + std::to_string(number) + '\n';
  }
  // The display uses FA, FB and FR as they stand when FT arrives, so those replies must be stored
  // before it to be shown.
  if (word == "FT") return vfo_display_locked(store);
  return {};
}

// ---- What the console's own keys show ---------------------------------------------------

std::string on_off(bool on) {
  return on ? "on" : "off";
}

// The IF report's RIT/XIT part: a sign and four digits of offset at 16, the two flags at 21.
struct rit_xit {
  bool rit = false, xit = false;
  int offset_hz = 0;
};

std::optional<rit_xit> read_rit_xit(std::string_view data) {
  // The last index used is 22, hence 23 characters. With "-012010" from index 16 on, the digits
  // are "0120" and the flags 1 and 0: RIT on, XIT off, offset -120.
  if (data.size() < 23 || (data[16] != '+' && data[16] != '-')) return std::nullopt;
  const std::string_view digits = data.substr(17, 4);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (const char flag : {data[21], data[22]}) {
    if (flag != '0' && flag != '1') return std::nullopt;
  }
  int offset = 0;
  // The result needs no check: four characters known to be digits give at most 9999.
  std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  return rit_xit{data[21] == '1', data[22] == '1', data[16] == '-' ? -offset : offset};
}

std::string rit_xit_text(const rit_xit& r) {
  // to_string writes the minus itself, so only a positive offset needs a sign added: +120, -120,
  // 0.
  std::string offset = r.offset_hz > 0 ? "+" : "";
  offset += std::to_string(r.offset_hz);
  return "RIT " + on_off(r.rit) + ", XIT " + on_off(r.xit) + ", offset " + offset + " Hz";
}

std::string vfo_name(const std::string& digit) {
  if (digit == "0") return "VFO A";
  if (digit == "1") return "VFO B";
  return {};
}

// Which VFO receives and which transmits, from FR and FT.
std::string roles_text(const reply_store& store) {
  const std::string receives = vfo_name(store.FR), transmits = vfo_name(store.FT);
  // Both roles must read; one alone gives an empty text, which callers take as unknown.
  if (receives.empty() || transmits.empty()) return {};
  if (receives == transmits) return receives + " receives and transmits";
  return receives + " receives, " + transmits + " transmits";
}

std::string khz_of(const std::string& report) {
  double khz = 0;
  if (!read_khz(report, khz)) return {};
  return two_decimals(khz) + " kHz";
}

std::string agc_text(std::string_view gt) {
  // The fourth character is tested first because it overrides the speed: "0040" is off, while
  // "004" and "0041" are slow.
  if (gt.size() >= 4 && gt[3] == '0') return "off";
  if (gt.starts_with("002")) return "fast";
  if (gt.starts_with("004")) return "slow";
  return {};
}

std::string blanker_text(std::string_view nb) {
  if (nb.empty() || nb[0] < '0' || nb[0] > '9') return {};
  if (nb[0] == '0') return "off";
  // A single nonzero digit is plain "on"; in longer data the first digit is shown as the mode, so
  // "10" gives "mode 1".
  if (nb.size() == 1) return "on";
  return std::string("mode ") + nb[0];
}

std::string switch_text(std::string_view data) {
  if (data == "0" || data == "00") return "off";
  if (data == "1" || data == "01") return "on";
  return {};
}

std::string or_unreported(const std::string& text) {
  return text.empty() ? "not reported" : text;
}

// "Name value" (or "Name: value"), or the reply itself when it does not read: the operator
// sees what came.
std::string shown(std::string_view name, const std::string& value, std::string_view word,
                  std::string_view data, std::string_view between = " ") {
  // The separator counts only for a value that reads: "Preamp on", but "Preamp: the radio answered
  // PA7".
  if (!value.empty()) return std::string(name) + std::string(between) + value + '\n';
  return std::string(name) + ": the radio answered " + std::string(word) + std::string(data) + '\n';
}

}  // namespace

std::string reply_lines_locked(reply_store& store, std::string_view word) {
  std::string lines = report_lines_locked(store, word);
  // With no key waiting, this return also spares reading the clock.
  if (store.answers.size() == 0) return lines;
  // refusals_locked is used because the caller already holds guard, which refusals() would try to
  // lock again.
  const auto answer = store.answers.take(word, store.refusals_locked(), key_answers::clock::now());
  if (answer) lines += answer_line_locked(store, *answer);
  return lines;
}

std::string answer_line_locked(const reply_store& store, const key_answers::answer& answer) {
  // Tested before the kind, so a refused command never shows stored values as its result, and a
  // refused frequency still gets a line.
  if (answer.refused) return answer.name + ": refused by the radio\n";
  switch (answer.kind) {
    case answer_kind::frequency:
      return {};
    case answer_kind::rit_xit: {
      const auto r = read_rit_xit(store.IF);
      if (r) return rit_xit_text(*r) + '\n';
      return shown(answer.name, {}, "IF", store.IF);
    }
    case answer_kind::split:
    case answer_kind::swap_vfos: {
      // The heading comes from the stored roles, not from what the key asked for. FR "0" and FT
      // "1" give "Split on: VFO A receives, VFO B transmits".
      const bool split = store.FR != store.FT;
      const std::string head = answer.kind == answer_kind::swap_vfos ? "A/B"
                               : split                               ? "Split on"
                                                                     : "Split off";
      return shown(head, roles_text(store), "FR", store.FR, ": ");
    }
    case answer_kind::copy_vfo: {
      const std::string a = khz_of(store.FA), b = khz_of(store.FB);
      if (a.empty() || b.empty()) return shown("A=B", {}, "FB", store.FB);
      // The texts are compared, so VFOs that differ only in the last Hz digit, which read_khz cuts
      // off, count as equal.
      if (a == b) return "A=B: VFO A and VFO B at " + a + '\n';
      return "A=B: VFO A at " + a + ", VFO B at " + b + '\n';
    }
    case answer_kind::power:
      return shown("Power", power_text(store.PC), "PC", store.PC);
    case answer_kind::preamp:
      return shown("Preamp", switch_text(store.PA), "PA", store.PA);
    case answer_kind::attenuator:
      return shown("Attenuator", switch_text(store.RA), "RA", store.RA);
    case answer_kind::agc:
      return shown("AGC", agc_text(store.GT), "GT", store.GT);
    case answer_kind::blanker:
      return shown("Noise blanker", blanker_text(store.NB), "NB", store.NB);
  }
  // Reached only by a kind that has no case above.
  return {};
}

std::string radio_state_locked(const reply_store& store, int tuning_step,
                               std::optional<int> cw_wpm) {
  // tuning_step counts from 1 and is used as an index unchecked, so the caller must pass 1 to 4; 3
  // prints "3 (50 Hz)".
  static constexpr const char* steps[] = {"10 Hz", "20 Hz", "50 Hz", "1 kHz"};
  std::string text = "The radio as last reported:\n";

  const std::string a = khz_of(store.FA), b = khz_of(store.FB), roles = roles_text(store);
  text += "  VFO A " + or_unreported(a) + ", VFO B " + or_unreported(b);
  text += roles.empty() ? std::string() : ", " + roles;
  text += '\n';

  // Shared by the readings below; each uses it only after read_int has succeeded, so no earlier
  // figure shows through.
  int number = 0;
  std::string mode;
  if (read_int(store.MD, number)) {
    if (const auto m = mode_of_digit(number)) mode = m->screen_name;
  }
  std::string filter;
  if (read_int(store.FW, number)) filter = std::to_string(number) + " Hz";
  text += "  Mode " + or_unreported(mode) + ", filter " + or_unreported(filter) + ", tuning step " +
          std::to_string(tuning_step) + " (" + steps[tuning_step - 1] + ")\n";

  if (const auto r = read_rit_xit(store.IF)) {
    text += "  " + rit_xit_text(*r) + '\n';
  } else {
    // Without a readable IF, the two switches can still come from RT and XT, but nothing else here
    // holds the offset.
    text += "  RIT " + or_unreported(switch_text(store.RT)) + ", XIT " +
            or_unreported(switch_text(store.XT)) + ", offset not reported\n";
  }
  // Roles are checked first because FR and FT are equal when both are empty, which would otherwise
  // print as "off".
  text += "  Split " + std::string(roles.empty() ? "not reported" : on_off(store.FR != store.FT)) +
          '\n';
  text += "  Power " + or_unreported(power_text(store.PC)) + ", preamp " +
          or_unreported(switch_text(store.PA)) + ", attenuator " +
          or_unreported(switch_text(store.RA)) + '\n';
  text += "  AGC " + or_unreported(agc_text(store.GT)) + ", noise blanker " +
          or_unreported(blanker_text(store.NB)) + '\n';
  std::string speed;
  // A speed set by the program wins even when KS holds another figure.
  if (cw_wpm) {
    speed = std::to_string(*cw_wpm) + " WPM";
  } else if (read_int(store.KS, number)) {
    speed = std::to_string(number) + " WPM";
  }
  text += "  Keyer speed " + or_unreported(speed) + '\n';
  return text;
}

std::string vfo_display_locked(const reply_store& store) {
  // The closing newline is added even when no VFO line was made, so an FT reply always prints at
  // least an empty line.
  return vfo_lines_locked(store) + '\n';
}

}  // namespace k2term
