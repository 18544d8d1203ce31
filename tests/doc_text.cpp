/*
 * Reduces lines of roff and Markdown to plain text that can be compared with other strings. For a
 * macro line, macro_arguments splits the arguments first, man_line_text or man_bold_text then
 * picks and joins them by font macro, and roff_text decodes the escapes last. Everything works on
 * its arguments alone and keeps no state between calls, so a construct that spans several input
 * lines is not recognised.
 */
#include "doc_text.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

namespace doc_text {

// A failed open needs no check: inserting from the unopened buffer adds nothing, so the result is
// empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Empty lines in the middle are kept, but a final newline adds no extra entry: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string collapse_spaces(const std::string& text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    // The cast matters because isspace is undefined for negative values, which UTF-8 bytes are
    // where char is signed.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs vanish: " a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string roff_text(const std::string& line) {
  static const std::pair<const char*, const char*> named[] = {
      {"em", "\u2014"}, {"en", "\u2013"}, {"dq", "\""}, {"aq", "'"}, {"lq", "\u201c"},
      {"rq", "\u201d"}, {"mu", "\u00d7"}, {"ti", "~"},  {"ha", "^"}, {"rs", "\\"}};
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (line[i] != '\\' || i + 1 == line.size()) {
      out.push_back(line[i]);
      continue;
    }
    // Each case below must leave i on the last character it consumed, because the loop's own
    // increment steps past it.
    const char e = line[++i];
    switch (e) {
      case '-':
        out.push_back('-');
        break;
      case '~':
      case ' ':
      case '0':
        out.push_back(' ');
        break;
      case '&':
      case '%':
      case ':':
      case '/':
      case ',':
      case '|':
      case '^':
        break;
      case 'e':
      case '\\':
        out.push_back('\\');
        break;
      case 'f':  // \fB, \f(BI, \f[BI]
        if (i + 1 < line.size() && line[i + 1] == '(') {
          // From the "f" of \f(BI, three steps reach the "I".
          i += 3;
        } else if (i + 1 < line.size() && line[i + 1] == '[') {
          i = line.find(']', i);
          // Without this, the loop's increment would wrap npos to 0 and scan the line again
          // forever.
          if (i == std::string::npos) i = line.size();
        } else {
          i += 1;
        }
        break;
      case '(': {
        const std::string name = line.substr(i + 1, 2);
        i += 2;
        bool known = false;
        for (const auto& [roff, text] : named) {
          if (name == roff) {
            out += text;
            known = true;
          }
        }
        if (!known) out += "\\(" + name;  // left visible, so that it cannot match
        break;
      }
      case '"':  // comment to the end of the line
        return out;
      // An unknown escape keeps its backslash, so it shows in the result instead of disappearing.
      default:
        out.push_back('\\');
        out.push_back(e);
        break;
    }
  }
  return out;
}

std::vector<std::string> macro_arguments(const std::string& rest) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) break;
    std::string arg;
    if (rest[i] == '"') {
      for (++i; i < rest.size(); ++i) {
        // Inside quotes a doubled quote stands for one: "a ""b"" c" is the single argument a "b"
        // c. A missing closing quote takes in the rest of the line.
        if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else if (rest[i] == '"') {
          ++i;
          break;
        } else {
          arg.push_back(rest[i]);
        }
      }
    } else {
      while (i < rest.size() && rest[i] != ' ') arg.push_back(rest[i++]);
    }
    // Pushed even when empty, so "" still holds its place, which the alternating macros count on.
    args.push_back(arg);
  }
  return args;
}

std::string man_line_text(const std::string& line) {
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) return roff_text(line);
  const std::size_t end = line.find(' ');
  // The name starts at index 1, hence end - 1: in ".BR x" the space is at 3 and the name has 2
  // characters.
  const std::string macro = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  const std::vector<std::string> args =
      macro_arguments(end == std::string::npos ? "" : line.substr(end + 1));
  std::string joined;
  if (macro == "B" || macro == "I" || macro == "SM" || macro == "SB") {
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  } else if (macro == "BR" || macro == "RB" || macro == "BI" || macro == "IB" || macro == "IR" ||
             macro == "RI") {
    // No separator, so ".BR tool (1)" gives "tool(1)".
    for (const std::string& arg : args) joined += arg;
  } else {
    return {};
  }
  return roff_text(joined);
}

std::vector<std::string> man_bold_text(const std::string& line) {
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) return {};
  const std::size_t end = line.find(' ');
  const std::string macro = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  const std::vector<std::string> args =
      macro_arguments(end == std::string::npos ? "" : line.substr(end + 1));
  std::vector<std::string> bold;
  if (macro == "B") {
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    // All of .B's arguments form one entry, while an alternating macro gives one entry for each
    // bold argument.
    if (!joined.empty()) bold.push_back(roff_text(joined));
    return bold;
  }
  // The alternating macros: .BR and .BI start in bold, .RB and .IB in the other font.
  std::size_t first = 0;
  if (macro == "RB" || macro == "IB") {
    first = 1;
  } else if (macro != "BR" && macro != "BI") {
    return bold;
  }
  // Fonts alternate by position: ".RB [ -x ]" starts at index 1 and yields only "-x".
  for (std::size_t i = first; i < args.size(); i += 2) bold.push_back(roff_text(args[i]));
  return bold;
}

bool ends_paragraph(const std::string& line) {
  for (const char* macro : {".TP", ".PP", ".LP", ".P", ".IP", ".SH", ".SS", ".TQ", ".HP"}) {
    const std::string m = macro;
    // The name must be the whole line or be followed by a space, so ".P" does not match ".PS".
    if (line == m || line.rfind(m + " ", 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> table_cells(const std::string& line) {
  std::vector<std::string> cells;
  // Collapsing first removes indentation, so an indented row still begins with its pipe.
  std::string trimmed = collapse_spaces(line);
  if (trimmed.empty() || trimmed.front() != '|') return cells;
  trimmed.erase(0, 1);
  // The outer pipes go so that they make no empty cells: "| `a` | b |" gives "a" and "b".
  if (!trimmed.empty() && trimmed.back() == '|') trimmed.pop_back();
  std::istringstream in(trimmed);
  for (std::string cell; std::getline(in, cell, '|');) {
    std::string plain;
    for (const char c : cell) {
      if (c != '`') plain.push_back(c);
    }
    cells.push_back(collapse_spaces(plain));
  }
  return cells;
}

}  // namespace doc_text
