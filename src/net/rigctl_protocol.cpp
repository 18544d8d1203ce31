#include "net/rigctl_protocol.h"

#include <algorithm>

#include "base/white_space.h"
#include "net/rigctl_arguments.h"
#include "net/rigctl_command.h"
#include "net/rigctl_radio_terms.h"

namespace k2term::rigctl {

namespace {

// VFO mode: the library's client then names the VFO in each request, and can read the VFO
// that transmits in split without switching to it (which cancels split on this radio). It
// reads this one as "ChkVFO: 1" in every extended form, with no RPRT line.
std::string check_vfo(const request& req) {
  return req.separator == 0 ? std::string("1\n") : std::string("ChkVFO: 1\n");
}

std::string state_block(const request& req) {
  return format_values(req, {{"", std::string(dump_state_text())}});
}

// The K2 transceiver's lock is not the library's; a refusal here would make the client drop
// every mode set silently, so the lock reads as off.
std::string lock_mode(const request& req) {
  return format_values(req, {{"Locked", "0"}});
}

std::string quit(const request& req) {
  return format_status(req, status::ok);
}

constexpr command_row local_rows[] = {
    {0, "chk_vfo", command::chk_vfo, kind::local, 0, 0, nullptr, check_vfo, nullptr},
    {0, "dump_state", command::dump_state, kind::local, 0, 0, nullptr, state_block, nullptr},
    {0, "get_lock_mode", command::get_lock_mode, kind::local, 0, takes::vfo, nullptr, lock_mode,
     nullptr},
    {'q', "quit", command::quit, kind::local, 0, 0, nullptr, quit, nullptr},
    {'Q', "quit", command::quit, kind::local, 0, 0, nullptr, quit, nullptr},
};

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// The text of a whole-line argument: the rest of the line after the command word. A client in
// VFO mode may name the VFO first; a text that is a VFO's name alone is sent as it is. TX and
// RX, the VFOs' roles, are words of CW text as often, and stay in it.
std::string rest_of_line(std::string_view rest) {
  rest = trimmed(rest);
  const std::size_t first_end = static_cast<std::size_t>(
      std::find_if(rest.begin(), rest.end(), [](char c) { return is_blank(c); }) - rest.begin());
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

std::span<const command_row> local_commands() {
  return local_rows;
}

const command_row* find_command(std::string_view word) {
  for (const std::span<const command_row> table :
       {local_commands(), read_commands(), set_commands()}) {
    for (const command_row& c : table) {
      if (word.size() == 1 && c.letter != 0 && word[0] == c.letter) return &c;
      if (word.size() > 1 && word[0] == '\\' && word.substr(1) == c.name) return &c;
    }
  }
  return nullptr;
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
  const command_row* found = find_command(words[0]);
  if (found == nullptr) return req;
  req.row = found;
  req.what = found->what;
  req.name = std::string(found->name);
  req.arguments = joined(words, 1).substr(0, max_echo);
  if (found->flags & takes::line) {
    const std::size_t command_end =
        static_cast<std::size_t>(words[0].data() + words[0].size() - line.data());
    req.text = rest_of_line(line.substr(command_end));
    req.valid = !req.text.empty();
    return req;
  }
  std::vector<std::string_view> args(words.begin() + 1, words.end());
  if ((found->flags & takes::vfo) && args.size() == found->arguments + 1) {
    const auto target = vfo_named(args[0]);
    if (target) {
      req.target = *target;
      args.erase(args.begin());
    }
  }
  if (args.size() != found->arguments) {
    req.valid = false;
  } else if (found->read != nullptr) {
    const int code = found->read(req, args);
    req.valid = code != status::invalid_argument;
    req.offered = code != status::not_available;
  }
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
  if (req.row == nullptr) return format_status(req, status::not_available);
  if (!req.valid) return format_status(req, status::invalid_argument);
  if (!req.offered) return format_status(req, status::not_available);
  if (req.row->how == kind::local) return req.row->answer(req);
  return std::nullopt;
}

}  // namespace k2term::rigctl
