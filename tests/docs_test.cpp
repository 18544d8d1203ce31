// The key table has one source, key_help(), which --help prints. The manual page's KEYS
// section and the README's key table are written by hand; these tests fail as soon as
// either of them names a key that the program does not have, leaves one out, or says
// something else about what it does.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/listen_address.h"
#include "controller/key_interpreter.h"
#include "controller/signals.h"
#include "cw/cwdaemon_protocol.h"
#include "cw/keyer_port.h"
#include "cw/morse_sender.h"
#include "doc_text.h"

#ifndef K2TERM_MAN_PAGE
#error "K2TERM_MAN_PAGE must name man/k2term.1"
#endif
#ifndef K2TERM_README
#error "K2TERM_README must name README.md"
#endif
#ifndef K2TERM_BINARY
#error "K2TERM_BINARY must name the k2term program"
#endif

namespace {

using doc_text::collapse_spaces;
using doc_text::ends_paragraph;
using doc_text::lines_of;
using doc_text::man_line_text;
using doc_text::read_file;
using doc_text::table_cells;
using k2term::default_listen_port;
using k2term::key_help;

struct key_row {
  std::string key;
  std::string action;
};

// key_help() is a "Keys:" line, then one line a key: two spaces, the key, a gap of at least
// two spaces, the action. A line of any other shape is an error, not a row to skip.
std::vector<key_row> key_help_rows(std::vector<std::string>& errors) {
  std::vector<key_row> rows;
  const std::vector<std::string> lines = lines_of(key_help());
  if (lines.empty() || lines.front() != "Keys:") errors.push_back("first line is not 'Keys:'");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t gap = line.find("  ", 2);
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ' || gap == std::string::npos) {
      errors.push_back("line of no key and action: '" + line + "'");
      continue;
    }
    key_row row{collapse_spaces(line.substr(2, gap - 2)), collapse_spaces(line.substr(gap))};
    if (row.action.empty()) {
      errors.push_back("key without an action: '" + line + "'");
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<key_row> program_keys() {
  std::vector<std::string> errors;
  std::vector<key_row> rows = key_help_rows(errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  return rows;
}

// ---- roff ----------------------------------------------------------------------------

// The .TP entries of the KEYS section, tag and text, in the order of the page.
std::vector<key_row> man_keys(const std::string& page, std::string& error) {
  const std::vector<std::string> lines = lines_of(page);
  std::size_t i = 0;
  while (i < lines.size() && collapse_spaces(lines[i]) != ".SH KEYS") ++i;
  if (i == lines.size()) {
    error = "no KEYS section";
    return {};
  }
  std::vector<key_row> rows;
  for (++i; i < lines.size() && lines[i].rfind(".SH", 0) != 0;) {
    if (lines[i] != ".TP") {
      ++i;
      continue;
    }
    if (++i == lines.size()) break;
    key_row row{collapse_spaces(man_line_text(lines[i])), {}};
    std::string text;
    for (++i; i < lines.size() && !ends_paragraph(lines[i]); ++i) {
      text += " " + man_line_text(lines[i]);
    }
    row.action = collapse_spaces(text);
    rows.push_back(row);
  }
  return rows;
}

// The page may say more about a key than --help does, in sentences after the help text.
bool man_text_agrees(const std::string& text, const std::string& action) {
  return text == action || text == action + "." || text.rfind(action + ". ", 0) == 0;
}

// ---- Markdown ------------------------------------------------------------------------

// The rows of the first table whose header is | Key | Action |.
std::vector<key_row> readme_keys(const std::string& readme, std::string& error) {
  const std::vector<std::string> lines = lines_of(readme);
  std::size_t i = 0;
  while (i < lines.size() && table_cells(lines[i]) != std::vector<std::string>{"Key", "Action"}) {
    ++i;
  }
  if (i == lines.size()) {
    error = "no table with the header | Key | Action |";
    return {};
  }
  std::vector<key_row> rows;
  for (i += 2; i < lines.size(); ++i) {  // past the header and its |---|---| line
    const std::vector<std::string> cells = table_cells(lines[i]);
    if (cells.empty()) break;
    rows.push_back({cells[0], cells.size() > 1 ? cells[1] : ""});
  }
  return rows;
}

// ---- Comparison ------------------------------------------------------------------------

template <typename Agrees>
void expect_same_keys(const std::vector<key_row>& program, const std::vector<key_row>& doc,
                      const std::string& where, Agrees agrees) {
  std::map<std::string, std::string> documented;
  for (const key_row& row : doc) {
    EXPECT_TRUE(documented.emplace(row.key, row.action).second)
        << where << " lists the key '" << row.key << "' twice";
  }
  std::map<std::string, std::string> keys;
  for (const key_row& row : program) {
    keys.emplace(row.key, row.action);
    const auto found = documented.find(row.key);
    if (found == documented.end()) {
      ADD_FAILURE() << where << " does not list the key '" << row.key << "' (" << row.action << ")";
      continue;
    }
    EXPECT_TRUE(agrees(found->second, row.action))
        << where << " says of the key '" << row.key << "':\n  " << found->second
        << "\nkey_help() says:\n  " << row.action;
  }
  for (const key_row& row : doc) {
    EXPECT_TRUE(keys.count(row.key) == 1)
        << where << " lists the key '" << row.key << "', which key_help() does not have";
  }
}

TEST(KeyTable, EveryLineOfKeyHelpIsAKeyAndItsAction) {
  std::vector<std::string> errors;
  const std::vector<key_row> rows = key_help_rows(errors);
  for (const std::string& error : errors) ADD_FAILURE() << "key_help(): " << error;
  EXPECT_GE(rows.size(), 2U) << "key_help() lists almost no keys:\n" << key_help();
  std::map<std::string, int> seen;
  for (const key_row& row : rows) {
    EXPECT_EQ(++seen[row.key], 1) << "key_help() lists '" << row.key << "' twice";
  }
}

TEST(KeyTable, ManualPageKeysAreTheProgramsKeys) {
  const std::string page = read_file(K2TERM_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << "cannot read " << K2TERM_MAN_PAGE;
  std::string error;
  const std::vector<key_row> doc = man_keys(page, error);
  ASSERT_TRUE(error.empty()) << K2TERM_MAN_PAGE << ": " << error;
  expect_same_keys(program_keys(), doc, std::string(K2TERM_MAN_PAGE) + " KEYS", man_text_agrees);
}

TEST(KeyTable, ReadmeKeysAreTheProgramsKeys) {
  if (!std::filesystem::exists(K2TERM_README)) GTEST_SKIP() << K2TERM_README << " is absent";
  const std::string readme = read_file(K2TERM_README);
  std::string error;
  const std::vector<key_row> doc = readme_keys(readme, error);
  ASSERT_TRUE(error.empty()) << K2TERM_README << ": " << error;
  expect_same_keys(
      program_keys(), doc, K2TERM_README,
      [](const std::string& text, const std::string& action) { return text == action; });
}

// ---- The keyer port ------------------------------------------------------------------

std::string help_text() {
  std::string text;
  if (std::FILE* help = ::popen(K2TERM_BINARY " --help", "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, help)) > 0;)
      text.append(buffer, n);
    ::pclose(help);
  }
  return text;
}

// The text of a README section: from its "## " heading to the next one.
std::string readme_section(const std::string& readme, const std::string& heading) {
  const std::size_t start = readme.find("\n## " + heading + "\n");
  if (start == std::string::npos) return {};
  const std::size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The manual page's section, from its .SH line to the next one.
std::string man_section(const std::string& page, const std::string& name) {
  const std::size_t start = page.find(".SH " + name + "\n");
  if (start == std::string::npos) return {};
  const std::size_t end = page.find("\n.SH ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// --help's usage line is the README's, and the manual page's synopsis names each option in it.
TEST(KeyerDocs, TheUsageLineIsTheSameInHelpReadmeAndManualPage) {
  const std::string help = help_text();
  const std::string usage = help.substr(0, help.find('\n'));
  ASSERT_TRUE(usage.starts_with("Usage: k2term ")) << help;
  EXPECT_NE(help.find("default 127.0.0.1:" + std::to_string(k2term::default_keyer_port)),
            std::string::npos)
      << help;
  EXPECT_NE(read_file(K2TERM_README).find("\n" + usage.substr(7) + "\n"), std::string::npos)
      << "README.md does not give the usage line: " << usage.substr(7);
  const std::string synopsis = man_section(read_file(K2TERM_MAN_PAGE), "SYNOPSIS");
  for (const char* option : {"--listen", "--keyer", "--headless", "--tx-timeout", "--trace"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
    std::string escaped;
    for (const char c : std::string(option)) escaped += c == '-' ? "\\-" : std::string(1, c);
    EXPECT_NE(synopsis.find(escaped), std::string::npos) << "SYNOPSIS lacks " << option;
  }
}

// The README's tlf settings point at the keyer port and the network port as k2term opens
// them, and the bounds the documents give are the program's own.
TEST(KeyerDocs, TheTlfSettingsAndTheBoundsAreTheProgramsOwn) {
  const std::string section = readme_section(read_file(K2TERM_README), "Sending CW from a logger");
  ASSERT_FALSE(section.empty()) << "README.md has no section \"Sending CW from a logger\"";
  std::map<std::string, std::string> settings;
  for (const std::string& line : lines_of(section)) {
    const std::vector<std::string> cells = table_cells(line);
    if (cells.size() >= 2) settings[cells[0]] = cells[1];
  }
  const std::map<std::string, std::string> expected = {
      {"NETKEYER", ""},
      {"NETKEYERHOST", "127.0.0.1"},
      {"NETKEYERPORT", std::to_string(k2term::default_keyer_port)},
      {"RADIO_CONTROL", ""},
      {"RIGMODEL", "2"},
      {"RIGPORT", "127.0.0.1:" + std::to_string(default_listen_port)},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_EQ(settings.count(name), 1U) << "README.md's tlf settings lack " << name;
    EXPECT_EQ(settings[name], value) << name;
  }
  const std::string page = man_section(read_file(K2TERM_MAN_PAGE), "SENDING CW FROM A LOGGER");
  ASSERT_FALSE(page.empty());
  const std::string waiting = std::to_string(k2term::morse_sender::max_waiting) + " characters";
  const std::string datagram = std::to_string(k2term::keyer_port::max_datagram) + " bytes";
  const std::string silence = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 k2term::morse_sender::silence_limit)
                                                 .count()) +
                              "\\~s";
  for (const std::string& figure : {waiting, datagram}) {
    EXPECT_NE(section.find(figure), std::string::npos) << "README.md: " << figure;
    EXPECT_NE(page.find(figure), std::string::npos) << "manual page: " << figure;
  }
  EXPECT_NE(page.find(silence), std::string::npos) << "manual page: " << silence;
  EXPECT_NE(page.find(std::to_string(k2term::max_reply_text) + " bytes"), std::string::npos);
}

// The signals that end k2term have one table in the program; the README and the manual page
// name each of them, so that an operator who reads either knows every way the program can be
// ended and that each gives the radio, the device and the terminal back.
TEST(SignalDocs, TheReadmeAndTheManualPageNameEveryEndingSignal) {
  const std::string readme = read_file(K2TERM_README);
  const std::string man = read_file(K2TERM_MAN_PAGE);
  std::vector<std::string> names;
  for (const k2term::ending_signal& e : k2term::ending_signals()) {
    names.push_back("SIG" + std::string(e.name));
  }
  names.insert(names.end(), {"SIGRTMIN", "SIGRTMAX", "SIGKILL", "SIGTSTP"});
  for (const std::string& name : names) {
    EXPECT_NE(readme.find(name), std::string::npos) << "README.md does not name " << name;
    EXPECT_NE(man.find(name), std::string::npos) << "the manual page does not name " << name;
  }
}

}  // namespace
