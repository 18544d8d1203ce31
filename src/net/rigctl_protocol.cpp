#include "net/rigctl_protocol.h"

#include <charconv>
#include <cmath>

#include "base/keyer_speeds.h"

namespace k2term::rigctl {

namespace {

struct command_name {
  char letter;  // the short form, or 0 for a command known by its long name only
  std::string_view name;
  command what;
  std::size_t arguments;
  // A client in VFO mode names a VFO before the arguments of this command.
  bool takes_vfo;
  // The one argument is the rest of the line, spaces and all.
  bool takes_line = false;
};

constexpr command_name commands[] = {
    {0, "chk_vfo", command::chk_vfo, 0, false},
    {0, "dump_state", command::dump_state, 0, false},
    {0, "get_powerstat", command::get_powerstat, 0, false},
    {0, "get_lock_mode", command::get_lock_mode, 0, true},
    {'f', "get_freq", command::get_freq, 0, true},
    {'F', "set_freq", command::set_freq, 1, true},
    {'m', "get_mode", command::get_mode, 0, true},
    {'M', "set_mode", command::set_mode, 2, true},
    {'v', "get_vfo", command::get_vfo, 0, false},
    {'V', "set_vfo", command::set_vfo, 1, false},
    {'s', "get_split_vfo", command::get_split_vfo, 0, true},
    {'S', "set_split_vfo", command::set_split_vfo, 2, true},
    {'i', "get_split_freq", command::get_split_freq, 0, true},
    {'I', "set_split_freq", command::set_split_freq, 1, true},
    {'x', "get_split_mode", command::get_split_mode, 0, true},
    {'X', "set_split_mode", command::set_split_mode, 2, true},
    {'t', "get_ptt", command::get_ptt, 0, true},
    {'T', "set_ptt", command::set_ptt, 1, true},
    {'j', "get_rit", command::get_rit, 0, true},
    {'J', "set_rit", command::set_rit, 1, true},
    {'z', "get_xit", command::get_xit, 0, true},
    {'Z', "set_xit", command::set_xit, 1, true},
    {'l', "get_level", command::get_level, 1, true},
    {'L', "set_level", command::set_level, 2, true},
    {'b', "send_morse", command::send_morse, 1, false, true},
    {0, "stop_morse", command::stop_morse, 0, true},
    {'q', "quit", command::quit, 0, false},
    {'Q', "quit", command::quit, 0, false},
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

const command_name* find_command(std::string_view word) {
  for (const command_name& c : commands) {
    if (word.size() == 1 && c.letter != 0 && word[0] == c.letter) return &c;
    if (word.size() > 1 && word[0] == '\\' && word.substr(1) == c.name) return &c;
  }
  return nullptr;
}

template <typename number>
std::optional<number> whole(std::string_view text) {
  number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> decimal(std::string_view text) {
  if (text.empty() || text[0] == '+') return std::nullopt;
  const auto value = whole<double>(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// The library's names of the VFOs this radio has, and of its two roles.
std::optional<vfo> vfo_named(std::string_view name) {
  if (name == "VFOA") return vfo::a;
  if (name == "VFOB") return vfo::b;
  if (name == "currVFO" || name == "RX") return vfo::current;
  if (name == "TX") return vfo::transmit;
  return std::nullopt;
}

bool receivable(std::int64_t hz) {
  return hz >= receive_range().low && hz <= receive_range().high;
}

bool transmittable(std::int64_t hz) {
  for (const frequency_range& band : transmit_ranges()) {
    if (hz >= band.low && hz <= band.high) return true;
  }
  return false;
}

// A frequency as clients write it, often with decimals, rounded to the Hz.
std::optional<std::int64_t> frequency(std::string_view text) {
  const auto hz = decimal(text);
  if (!hz || *hz < 0 || *hz >= 1e12) return std::nullopt;
  return std::llround(*hz);
}

// Reads the arguments into req; false when they do not fit the command.
bool read_arguments(request& req, const std::vector<std::string_view>& args) {
  switch (req.what) {
    case command::set_freq: {
      // The radio would take a frequency it cannot tune as one it can (it ignores the top
      // digits), or refuse it without a word: refused here, where the client learns why.
      const auto hz = frequency(args[0]);
      if (!hz || !receivable(*hz)) return false;
      req.hz = *hz;
      return true;
    }
    case command::set_split_freq: {
      // The split VFO is the one that transmits.
      const auto hz = frequency(args[0]);
      if (!hz || !transmittable(*hz)) return false;
      req.hz = *hz;
      return true;
    }
    case command::set_rit:
    case command::set_xit: {
      const auto hz = decimal(args[0]);
      if (!hz || std::abs(*hz) > max_offset_hz) return false;
      // The radio moves the offset in steps of 10 Hz.
      req.offset = static_cast<int>(std::lround(*hz / 10)) * 10;
      return true;
    }
    case command::set_mode:
    case command::set_split_mode: {
      const auto mode = radio_mode(args[0]);
      const auto passband = whole<int>(args[1]);
      if (!mode || !passband || *passband < -1) return false;
      req.mode = *mode;
      req.passband = *passband;
      return true;
    }
    case command::set_vfo: {
      const auto which = vfo_named(args[0]);
      if (!which || *which == vfo::current || *which == vfo::transmit) return false;
      req.which = *which;
      return true;
    }
    case command::set_split_vfo: {
      const auto which = vfo_named(args[1]);
      if ((args[0] != "0" && args[0] != "1") || !which) return false;
      req.split = args[0] == "1";
      // Split on needs a VFO to send on; split off sends on the receive VFO whatever is named.
      if (req.split && *which != vfo::a && *which != vfo::b) return false;
      req.which = *which;
      return true;
    }
    case command::set_ptt: {
      // 1 is transmit; 2 and 3 are the library's transmit from the microphone or data jack.
      const auto ptt = whole<int>(args[0]);
      if (!ptt || *ptt < 0 || *ptt > 3) return false;
      req.transmit = *ptt != 0;
      return true;
    }
    case command::get_level:
    case command::set_level: {
      if (args[0] == "STRENGTH") {
        req.what_level = level::strength;
      } else if (args[0] == "RFPOWER") {
        req.what_level = level::rfpower;
      } else if (args[0] == "KEYSPD") {
        req.what_level = level::keyspd;
      }
      if (req.what != command::set_level) return true;
      const auto value = decimal(args[1]);
      if (req.what_level == level::rfpower) {
        if (!value || *value < 0 || *value > 1) return false;
        req.value = *value;
      } else if (req.what_level == level::keyspd) {
        // Words per minute, whole, within what the radio's keyer sends.
        if (!value || std::lround(*value) < lowest_wpm || std::lround(*value) > highest_wpm) {
          return false;
        }
        req.value = static_cast<double>(std::lround(*value));
      }
      return true;
    }
    default:
      return true;
  }
}

std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// The text of a send_morse line: the rest of it after the command word. A client in VFO mode
// may name the VFO first; a text that is a VFO's name alone is sent as it is. TX and RX, the
// VFOs' roles, are words of CW text as often, and stay in it.
std::string morse_line(std::string_view rest) {
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
  };
  rest = trimmed(rest);
  const std::size_t first_end = std::min(rest.find_first_of(" \t"), rest.size());
  const std::string_view first = rest.substr(0, first_end);
  if (first_end < rest.size() && (first == "VFOA" || first == "VFOB" || first == "currVFO")) {
    rest = trimmed(rest.substr(first_end));
  }
  return std::string(rest);
}

// The first line of an extended answer: "get_freq:" or "set_freq: 14060120".
std::string header(const request& req) {
  std::string line = req.name + ":";
  if (!req.arguments.empty()) line += " " + req.arguments;
  return line;
}

}  // namespace

bool is_blank(std::string_view line) {
  for (const char c : line) {
    if (!is_space(c)) return false;
  }
  return true;
}

request parse_request(std::string_view line) {
  request req;
  if (!line.empty()) {
    switch (line[0]) {
      case '+':
        req.separator = '\n';
        break;
      case ';':
      case '|':
      case ',':
        req.separator = line[0];
        break;
      default:
        break;
    }
    if (req.separator != 0) line.remove_prefix(1);
  }
  const std::vector<std::string_view> words = words_of(line);
  if (words.empty()) return req;
  const command_name* found = find_command(words[0]);
  if (found == nullptr) return req;
  req.what = found->what;
  req.name = std::string(found->name);
  req.arguments = joined(words, 1).substr(0, max_echo);
  if (found->takes_line) {
    const std::size_t command_end =
        static_cast<std::size_t>(words[0].data() + words[0].size() - line.data());
    req.text = morse_line(line.substr(command_end));
    req.valid = !req.text.empty();
    return req;
  }
  std::vector<std::string_view> args(words.begin() + 1, words.end());
  if (found->takes_vfo && args.size() == found->arguments + 1) {
    const auto target = vfo_named(args[0]);
    if (target) {
      req.target = *target;
      args.erase(args.begin());
    }
  }
  req.valid = args.size() == found->arguments && read_arguments(req, args);
  return req;
}

std::string format_values(const request& req, const std::vector<answer_value>& values) {
  if (req.separator == 0) {
    std::string text;
    for (const answer_value& value : values) text += value.text + "\n";
    return text;
  }
  std::string text = header(req);
  for (const answer_value& value : values) {
    text += req.separator;
    if (!value.label.empty()) text += std::string(value.label) + ": ";
    text += value.text;
  }
  return text + req.separator + "RPRT 0\n";
}

std::string format_status(const request& req, int code) {
  const std::string report = "RPRT " + std::to_string(code) + "\n";
  // An unknown command has no name to repeat, and quit ends the exchange plainly.
  if (req.separator == 0 || req.what == command::unknown || req.what == command::quit) {
    return report;
  }
  return header(req) + req.separator + report;
}

std::optional<std::string> answer_without_radio(const request& req) {
  if (req.what == command::unknown) return format_status(req, status::not_available);
  if (!req.valid) return format_status(req, status::invalid_argument);
  switch (req.what) {
    case command::chk_vfo:
      // VFO mode: the library's client then names the VFO in each request, and can read
      // the VFO that transmits in split without switching to it (which cancels split on
      // this radio). It reads this one as "ChkVFO: 1" in every extended form, with no RPRT
      // line.
      return req.separator == 0 ? std::string("1\n") : std::string("ChkVFO: 1\n");
    case command::dump_state:
      return format_values(req, {{"", std::string(dump_state_text())}});
    case command::get_lock_mode:
      // The K2 transceiver's lock is not the library's; a refusal here would make the
      // client drop every mode set silently, so the lock reads as off.
      return format_values(req, {{"Locked", "0"}});
    case command::quit:
      return format_status(req, status::ok);
    case command::get_level:
      if (req.what_level == level::other) return format_status(req, status::not_available);
      return std::nullopt;
    case command::set_level:
      if (req.what_level == level::other || req.what_level == level::strength) {
        return format_status(req, status::not_available);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace k2term::rigctl
