// Every shell and rigctl command that README.md, docs/*.md and the manual pages show is run here
// exactly as it is printed, against the simulated K2. One that fails, or that does nothing (it
// prints nothing and sends nothing to the radio), fails the test: a reader who types an
// example must see it work.
//
// What counts as a command shown:
//   - Markdown: each line of a ```sh block; each "$ " line of a ```console block, with the lines
//     after it as what it prints (and, for rigctl's own shell, "Rig command: X" as X typed at its
//     prompt); each inline `code` that starts with a program (k2term, rigctl, sudo, ./build/...)
//     and has an argument; each inline `code` with currVFO in it, which is typed at rigctl's
//     command line after `rigctl -m 2 -r 127.0.0.1:4532`. Every fenced block must say which
//     it is: sh, console, or text for what is not a command.
//   - Manual pages: each .nf block of EXAMPLES, its bold lines the commands and its plain lines
//     what they print; anywhere else, bold text of the same two shapes as the inline code above.
//
// A command is run as the document gives it: rigctl's network commands against k2term
// --listen on the simulator (the radio's side of the line is watched, so a command that
// sends nothing is seen), k2sim and k2term with a keyboard on a pseudo-terminal, the first
// command of Try it in a copy of the sources. The documents use the default ports, 4532 and
// 6789, so the program runs itself again in a network namespace of its own where the system
// gives one (through util-linux's unshare, in a user namespace too for an ordinary user), and
// the machine's own ports are never touched. A command that cannot run here (root, a radio on
// /dev/ttyUSB0, another computer, a build of the tree this test belongs to) is in `excused`
// below, with the reason: a new example is either run or excused, or the test fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "doc_text.h"
#include "hamlib_tool.h"
#include "network_rig.h"
#include "rig.h"
#include "sim/server.h"

#ifndef K2TERM_SOURCE_DIR
#error "K2TERM_SOURCE_DIR must name the source tree"
#endif
#ifndef K2TERM_VERSION_TEXT
#error "K2TERM_VERSION_TEXT must give the project's version"
#endif

namespace {

namespace fs = std::filesystem;
using k2rig::deadline;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using namespace std::chrono_literals;

constexpr int listen_port = 4532;  // what the documents' commands reach
constexpr int keyer_port = 6789;
const std::string rigctl_prefix = "rigctl -m 2 -r 127.0.0.1:4532";
constexpr std::string_view rig_prompt = "Rig command: ";

// ---- What the documents show ------------------------------------------------------------

struct step {
  std::string command;             ///< as printed
  std::vector<std::string> shown;  ///< the lines the document shows after it
};

struct example {
  std::string where;  ///< "README.md:212"
  std::vector<step> steps;
};

// Commands no test here can run, and why. The key is the command as printed, with its comment
// left out and its spaces collapsed.
const std::map<std::string, std::string> excused = {
    {"cmake -S . -B build -DK2TERM_TESTS=ON -DK2TERM_BENCH=ON && cmake --build build "
     "-j\"$(nproc)\" && ctest --test-dir build --output-on-failure",
     "builds and runs the whole suite this test is part of; CI's plain pass runs it (.ci/run)"},
    {"K2TEST_SOAK_SECONDS=10 ctest --test-dir build --output-on-failure",
     "runs the whole suite this test is part of"},
    {"packaging/check-package build", "CI's package pass runs it on its own build"},
    {"sudo apt-get install cmake make g++ pkg-config libsystemd-dev", "root: installs packages"},
    {"sudo apt-get install libgtest-dev libgmock-dev libbenchmark-dev libhamlib-utils tlf tmux "
     "ncurses-base ncurses-bin man-db groff-base",
     "root: installs packages"},
    {"sudo adduser $USER dialout", "root: changes the system's groups"},
    {"adduser user dialout", "root: changes the system's groups (user stands for a name)"},
    {"sudo adduser USER dialout", "root: changes the system's groups (USER stands for a name)"},
    {"sudo systemctl disable --now cwdaemon", "root: stops a system service"},
    {"systemctl enable --now k2term@ttyUSB0", "root: the service, on the radio's adapter"},
    {"sudo systemctl enable --now k2term@ttyUSB0", "root: the service, on the radio's adapter"},
    {"sudo systemctl enable --now \"k2term@$(systemd-escape $id)\"",
     "root: the service, on the radio's adapter"},
    {"id=serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
     "names an adapter of the example's, for the line after it"},
    {"sudo apt install ./k2term_*.deb", "root: installs a package"},
    {"sudoedit /etc/default/k2term", "root: the service's options"},
    {"journalctl -u k2term@ttyUSB0 -f", "the service's journal, from a station that runs it"},
    {"man k2term", "the installed manual page; docs.k2term.1_renders_cleanly renders this tree's"},
    {"systemctl enable --now \"k2term@$(systemd-escape $id)\"",
     "root: the service, on the radio's adapter"},
    {"systemctl restart k2term@ttyUSB0", "root: the service, on the radio's adapter"},
    {"systemctl status k2term@ttyUSB0", "the service, running on the radio's adapter"},
    {"systemctl status", "the service, running on the radio's adapter"},
    {"systemctl stop k2term@ttyUSB0", "root: the service, on the radio's adapter"},
    {"systemctl edit k2term@ttyUSB0", "root: the service's settings"},
    {"systemctl restart 'k2term@*'", "root: the services"},
    {"journalctl -u k2term@ttyUSB0", "the service's journal, from a station that runs it"},
    {"journalctl -f -u k2term@ttyUSB0", "the service's journal, from a station that runs it"},
    {"k2term --headless", "what the service's unit runs, with the options and the device it gives"},
    {"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DK2TERM_TESTS=OFF -DK2TERM_BENCH=OFF && "
     "cmake --build build -j\"$(nproc)\"",
     "the build of Try it's first command in Release, which is run here"},
    {"sudo cmake --install build", "root: installs into /usr/local"},
    {"(cd build && cpack -G DEB) && sudo dpkg -i build/k2term_*.deb", "root: installs a package"},
    {"k2term /dev/ttyUSB0", "needs the radio on a USB-serial adapter"},
    {"k2term --listen /dev/ttyUSB0", "needs the radio on a USB-serial adapter"},
    {"k2term --listen --keyer /dev/ttyUSB0", "needs the radio on a USB-serial adapter"},
    {"ssh -L 4532:127.0.0.1:4532 station", "needs another computer, at the radio"},
    {"ssh -N -L 4532:127.0.0.1:4532 station", "needs another computer, at the radio"},
    {"ssh -L 4532:127.0.0.1:4532 station k2term --listen /dev/ttyUSB0",
     "needs another computer, and the radio on it"},
    {"grig -m 2 -r 127.0.0.1:4532",
     "a graphical program, with a display; the network tests send what grig sends"},
    {"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DK2TERM_BENCH=ON && cmake --build build "
     "-j\"$(nproc)\" && ./build/k2bench",
     "a benchmark of minutes, run by hand: docs/benchmarks.md"},
    {"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DK2TERM_BENCH=ON && cmake --build build "
     "-j\"$(nproc)\" && ./build/k2bench_network",
     "a benchmark of minutes, run by hand: docs/benchmarks.md"},
    {"cmake -S . -B build -DK2TERM_BENCH=ON && cmake --build build -j\"$(nproc)\" && "
     "./build/k2bench_keyer",
     "a benchmark of minutes, run by hand: docs/benchmarks.md"},
    {"./build/k2bench_micro", "a benchmark, run by hand: docs/benchmarks.md"},
};

// The forms that once stood in the README and do nothing as typed. The judge of "does
// nothing" must say so of each, or it could not fail.
const std::vector<std::string> known_to_do_nothing = {
    rigctl_prefix + " l STRENGTH",
    rigctl_prefix + " l RFPOWER",
    rigctl_prefix + " l KEYSPD",
    rigctl_prefix + " F 14074000",
};

// The words split as a shell splits them, quotes and backslashes taken out; a comment ends them.
std::vector<std::string> shell_words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        word.push_back(command[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word.push_back(command[++i]);
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The command without its comment, its spaces collapsed: how it is named here.
std::string command_key(const std::string& command) {
  char quote = 0;
  std::size_t end = command.size();
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      if (c == '\\' && quote == '"') ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      ++i;
    } else if (c == '#' && (i == 0 || command[i - 1] == ' ' || command[i - 1] == '\t')) {
      end = i;
      break;
    }
  }
  return doc_text::collapse_spaces(command.substr(0, end));
}

// True when a shell word of `command` outside quotes is `|`.
bool is_pipeline(const std::string& command) {
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      return false;
    } else if (c == '|' && (i + 1 == command.size() || command[i + 1] != '|') &&
               (i == 0 || command[i - 1] != '|')) {
      return true;
    }
  }
  return false;
}

bool is_assignment(const std::string& word) {
  const std::size_t equals = word.find('=');
  return equals != std::string::npos && equals > 0 &&
         std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

// The program a command runs: its first word after any NAME=value.
std::string program_of(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (!is_assignment(word)) return word;
  }
  return {};
}

// Whether a piece of inline code, or of bold text in a manual page, is a command: it starts
// with a program and has an argument, or (as `./build/k2sim`) runs a program by its path.
// With currVFO in it, it is what is typed at rigctl's command line.
std::optional<std::string> command_in_code(const std::string& code) {
  static const std::set<std::string> programs = {
      "k2term", "k2sim", "rigctl", "rigctld",   "grig",      "sudo", "ssh",
      "cmake",  "ctest", "cpack",  "dpkg",      "apt-get",   "apt",  "adduser",
      "man",    "nice",  "env",    "systemctl", "journalctl"};
  const std::string text = doc_text::collapse_spaces(code);
  const std::vector<std::string> words = shell_words(text);
  if (words.empty()) return std::nullopt;
  for (const char* program : {"k2term ", "k2sim "}) {
    if (text == program + std::string(K2TERM_VERSION_TEXT)) return std::nullopt;  // --version's
  }
  const std::string program = program_of(words);
  if (program.rfind("./", 0) == 0) return text;  // a program run by its path needs no argument
  // A script of the tree, or a subshell that runs a program ("(cd build && cpack ...)"), not
  // words in parentheses ("(not sent)").
  const bool subshell = program.rfind("(", 0) == 0 &&
                        (program == "(cd" || programs.count(program.substr(1)) == 1);
  const bool script =
      program.rfind(".ci/", 0) == 0 || program.rfind("packaging/", 0) == 0 || subshell;
  if ((script || programs.count(program) == 1) && words.size() > 1) return text;
  if (words.size() > 1 && std::find(words.begin(), words.end(), "currVFO") != words.end()) {
    return rigctl_prefix + " " + text;
  }
  return std::nullopt;
}

std::string trim_left(const std::string& line) {
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : line.substr(first);
}

// The examples of a Markdown document, in its order.
std::vector<example> markdown_examples(const std::string& name, const std::string& text,
                                       std::vector<std::string>& problems) {
  std::vector<example> found;
  const std::vector<std::string> lines = doc_text::lines_of(text);
  auto where = [&](std::size_t index) { return name + ":" + std::to_string(index + 1); };
  // Inline code of one run of text lines, each piece where it starts.
  std::string paragraph;
  std::vector<std::size_t> line_at;  // the line of each character of `paragraph`
  auto flush = [&] {
    for (std::size_t open = paragraph.find('`'); open != std::string::npos;) {
      const std::size_t close = paragraph.find('`', open + 1);
      if (close == std::string::npos) break;
      std::string code = paragraph.substr(open + 1, close - open - 1);
      // In a table row a | inside code is written \|.
      for (std::size_t at; (at = code.find("\\|")) != std::string::npos;) code.erase(at, 1);
      if (const auto command = command_in_code(code)) {
        found.push_back({where(line_at[open]), {{*command, {}}}});
      }
      open = paragraph.find('`', close + 1);
    }
    paragraph.clear();
    line_at.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = trim_left(lines[i]);
    if (line.rfind("```", 0) != 0) {
      if (line.empty() || line.front() == '|') flush();
      if (!paragraph.empty()) {
        paragraph.push_back(' ');
        line_at.push_back(i);
      }
      paragraph += line;
      line_at.insert(line_at.end(), line.size(), i);
      if (!line.empty() && line.front() == '|') flush();
      continue;
    }
    flush();
    const std::string info = doc_text::collapse_spaces(line.substr(3));
    const std::size_t start = i;
    std::vector<std::pair<std::size_t, std::string>> body;  // joined at trailing backslashes
    for (++i; i < lines.size() && trim_left(lines[i]).rfind("```", 0) != 0; ++i) {
      std::string joined = lines[i];
      const std::size_t first = i;
      while (!joined.empty() && joined.back() == '\\' && i + 1 < lines.size()) {
        joined.pop_back();
        joined += lines[++i];
      }
      body.emplace_back(first, joined);
    }
    if (info == "sh" || info == "bash" || info == "shell") {
      for (const auto& [at, command] : body) {
        if (!command_key(command).empty()) found.push_back({where(at), {{command, {}}}});
      }
    } else if (info == "console") {
      example block{where(start), {}};
      for (const auto& [at, text_line] : body) {
        if (text_line.rfind("$ ", 0) == 0) {
          block.steps.push_back({text_line.substr(2), {}});
        } else if (block.steps.empty()) {
          if (!text_line.empty()) problems.push_back(where(at) + ": output before any command");
        } else {
          block.steps.back().shown.push_back(text_line);
        }
      }
      if (block.steps.empty())
        problems.push_back(where(start) + ": a console block with no $ line");
      found.push_back(block);
    } else if (info != "text") {
      problems.push_back(where(start) +
                         ": a code block must say what it holds: ```sh for "
                         "commands, ```console for commands and what they print, ```text "
                         "for anything else (it says \"" +
                         info + "\")");
    }
  }
  flush();
  return found;
}

// The examples of a manual page, in its order.
std::vector<example> man_examples(const std::string& name, const std::string& page,
                                  std::vector<std::string>& problems) {
  std::vector<example> found;
  const std::vector<std::string> lines = doc_text::lines_of(page);
  std::string section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = name + ":" + std::to_string(i + 1);
    if (line.rfind(".SH ", 0) == 0) {
      section = doc_text::man_line_text(".B " + line.substr(4));
      continue;
    }
    if (section == "EXAMPLES" && line == ".nf") {
      example block{where, {}};
      for (++i; i < lines.size() && lines[i] != ".fi"; ++i) {
        const std::string& inner = lines[i];
        if (inner.rfind(".B ", 0) == 0) {
          block.steps.push_back({doc_text::man_line_text(inner), {}});
        } else if (!inner.empty() && inner[0] != '.' && !block.steps.empty()) {
          block.steps.back().shown.push_back(doc_text::roff_text(inner));
        } else if (!inner.empty() && inner[0] != '.') {
          problems.push_back(name + ":" + std::to_string(i + 1) + ": output before any command");
        }
      }
      if (block.steps.empty()) problems.push_back(where + ": an example block with no command");
      found.push_back(block);
      continue;
    }
    for (const std::string& bold : doc_text::man_bold_text(line)) {
      if (const auto command = command_in_code(bold)) found.push_back({where, {{*command, {}}}});
    }
  }
  return found;
}

struct documents {
  std::vector<example> examples;
  std::vector<std::string> problems;
  std::map<std::string, std::size_t> commands_in;  // per file
};

documents read_documents() {
  documents docs;
  const fs::path source = K2TERM_SOURCE_DIR;
  std::vector<fs::path> markdown = {source / "README.md"};
  std::vector<fs::path> pages;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(source / "docs", error)) {
    if (entry.path().extension() == ".md") markdown.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(source / "man", error)) {
    if (entry.path().extension() == ".1") pages.push_back(entry.path());
  }
  std::sort(markdown.begin() + 1, markdown.end());
  std::sort(pages.begin(), pages.end());
  auto add = [&](const fs::path& path, std::vector<example> found) {
    const std::string name = fs::relative(path, source).string();
    for (const example& e : found) docs.commands_in[name] += e.steps.size();
    if (found.empty()) docs.commands_in[name] = 0;
    docs.examples.insert(docs.examples.end(), found.begin(), found.end());
  };
  for (const fs::path& path : markdown) {
    const std::string name = fs::relative(path, source).string();
    add(path, markdown_examples(name, doc_text::read_file(path), docs.problems));
  }
  for (const fs::path& path : pages) {
    const std::string name = fs::relative(path, source).string();
    add(path, man_examples(name, doc_text::read_file(path), docs.problems));
  }
  return docs;
}

// ---- How each is run --------------------------------------------------------------------

enum class kind {
  excused,         ///< not run: `excused` says why
  rigctl_network,  ///< rigctl -m 2 with commands, against k2term --listen
  rigctl_shell,    ///< rigctl -m 2 with none: its own shell, fed what the document types
  k2_driver,       ///< rigctl -m 2021 on the device of a k2sim in the same example
  sim_server,      ///< k2sim without --run: prints its device, serves until Ctrl-C
  program,         ///< k2term, or k2sim --run: with a keyboard
  build,           ///< cmake -S . -B build: in a copy of the sources
  unknown,
};

kind kind_of(const std::string& command) {
  if (excused.count(command_key(command)) == 1) return kind::excused;
  const std::vector<std::string> words = shell_words(command);
  const std::string program = program_of(words);
  if (program == "rigctl") {
    std::string model;
    std::size_t first_command = words.size();
    for (std::size_t i = 1; i < words.size(); ++i) {
      if ((words[i] == "-m" || words[i] == "-r" || words[i] == "-s") && i + 1 < words.size()) {
        if (words[i] == "-m") model = words[i + 1];
        ++i;
        continue;
      }
      first_command = i;
      break;
    }
    if (model == "2")
      return first_command < words.size() ? kind::rigctl_network : kind::rigctl_shell;
    if (model == "2021") return kind::k2_driver;
    return kind::unknown;
  }
  if (program == "k2sim" || program == "./build/k2sim") {
    const bool runs = std::find(words.begin(), words.end(), "--run") != words.end();
    const bool asks = std::find(words.begin(), words.end(), "--help") != words.end() ||
                      std::find(words.begin(), words.end(), "--version") != words.end();
    return runs || asks ? kind::program : kind::sim_server;
  }
  if (program == "k2term" || program == "./build/k2term") return kind::program;
  // A build that goes on to run the tests would run this test again, and so on: such a
  // command has to be excused.
  const bool tests = std::find(words.begin(), words.end(), "ctest") != words.end();
  if (command.rfind("cmake -S . -B build ", 0) == 0 && !tests) return kind::build;
  return kind::unknown;
}

// ---- Where they run ---------------------------------------------------------------------

// Set up by main() before any test: how the network was got, the directory the commands run
// in (with ./build the tree under test) and the PATH they find k2term and k2sim on.
std::string network_note;
bool private_network = false;
fs::path work_directory;

bool port_is_free(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = hamlib_test::loopback(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Fails the test when the documents' ports are another program's: only in the machine's own
// network, where the system gave the test none of its own.
::testing::AssertionResult ports_are_ours() {
  if (private_network) return ::testing::AssertionSuccess();
  if (port_is_free(SOCK_STREAM, listen_port) && port_is_free(SOCK_DGRAM, keyer_port)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the examples use 127.0.0.1:4532 and UDP 6789 as printed, another program holds "
            "one of them, and this system gave the test no network of its own ("
         << network_note << ")";
}

// Every process of a session: a command's shell, and whatever it started, in whatever group.
void kill_session(pid_t session, int sig) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(text.substr(after_name + 2));
    std::string state, parent, group, sid;
    fields >> state >> parent >> group >> sid;
    if (sid == std::to_string(session)) ::kill(std::stoi(name), sig);
  }
}

// A command run by bash as the reader's shell would run it, in its own session with the
// keyboard (or nothing) on standard input. Whatever it leaves behind is killed with it.
class shell_command {
 public:
  explicit shell_command(const std::string& command,
                         process_options::input input = process_options::input::keyboard,
                         std::vector<std::string> env = {}) {
    process_options options;
    options.program = "/bin/bash";
    options.args = {"-c", command};
    options.stdin_from = input;
    options.env = std::move(env);
    process_ = std::make_unique<k2term_process>(options);
  }
  ~shell_command() {
    if (!ended_) kill_session(process_->pid(), SIGKILL);
  }
  shell_command(const shell_command&) = delete;
  shell_command& operator=(const shell_command&) = delete;

  k2term_process& operator*() { return *process_; }
  k2term_process* operator->() { return process_.get(); }

  k2rig::exit_status wait_exit(deadline until) {
    const k2rig::exit_status status = process_->wait_exit(until);
    ended_ = !status.timed_out();
    kill_session(process_->pid(), SIGKILL);  // anything it left running
    return status;
  }

 private:
  std::unique_ptr<k2term_process> process_;
  bool ended_ = false;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "    " + line + "\n";
  return text;
}

std::vector<std::string> non_empty(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (!doc_text::collapse_spaces(line).empty()) kept.push_back(line);
  }
  return kept;
}

std::vector<std::string> non_empty_lines(const std::string& text) {
  return non_empty(doc_text::lines_of(text));
}

std::string describe(const std::string& where, const std::string& command) {
  return where + ": " + command;
}

// The commands of the documents, each with how it is run.
struct planned {
  std::string where;
  std::size_t example_index;
  step what;
  kind how;
};

std::vector<planned> plan(const documents& docs) {
  std::vector<planned> all;
  for (std::size_t e = 0; e < docs.examples.size(); ++e) {
    for (const step& s : docs.examples[e].steps) {
      all.push_back({docs.examples[e].where, e, s, kind_of(s.command)});
    }
  }
  return all;
}

// ---- The tests: the list ----------------------------------------------------------------

TEST(DocExamples, EachCommandShownIsRunHereOrExcusedWithItsReason) {
  const documents docs = read_documents();
  for (const std::string& problem : docs.problems) ADD_FAILURE() << problem;
  // An extractor that found nothing would pass everything.
  EXPECT_GE(docs.commands_in.at("README.md"), 20U);
  EXPECT_GE(docs.commands_in.at("man/k2term.1"), 5U);
  EXPECT_GE(docs.commands_in.at("man/k2sim.1"), 3U);
  std::map<kind, std::size_t> counts;
  std::set<std::string> excuses_used;
  for (const planned& p : plan(docs)) {
    ++counts[p.how];
    if (p.how == kind::excused) excuses_used.insert(command_key(p.what.command));
    EXPECT_NE(p.how, kind::unknown)
        << describe(p.where, p.what.command)
        << "\nis shown as a command, and this test has no way to run it: make it one it runs "
           "(against k2sim), or add it to `excused` with the reason";
  }
  for (const auto& [command, reason] : excused) {
    EXPECT_EQ(excuses_used.count(command), 1U)
        << "`excused` lists a command no document shows any more: " << command;
  }
  EXPECT_GE(counts[kind::rigctl_network], 8U);
  EXPECT_GE(counts[kind::rigctl_shell], 2U);
  EXPECT_GE(counts[kind::k2_driver], 1U);
  EXPECT_GE(counts[kind::sim_server], 2U);
  EXPECT_GE(counts[kind::program], 8U);
  EXPECT_GE(counts[kind::build], 1U);
}

TEST(DocExamples, ReadsSpansBlocksAndBoldTextAsCommands) {
  std::vector<std::string> problems;
  const std::vector<example> md = markdown_examples("t.md", R"(Text `k2term` and `rigctl -m 2
-r 127.0.0.1:4532 f currVFO` and `S currVFO 1 VFOB`, `currVFO`, `k2sim 1.0.0`.

| a | `./build/k2sim --run ./build/k2term \| head -1` |

```sh
ssh host   # a comment
sudo apt-get install a \
  b
```

```console
$ k2sim
/dev/pts/3
$ rigctl -m 2
Rig command: q
```

```text
k2term [DEVICE]
```
)",
                                                    problems);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  std::vector<std::string> commands;
  for (const example& e : md) {
    for (const step& s : e.steps) commands.push_back(e.where + " " + s.command);
  }
  const std::vector<std::string> expected = {
      "t.md:1 rigctl -m 2 -r 127.0.0.1:4532 f currVFO",
      "t.md:2 rigctl -m 2 -r 127.0.0.1:4532 S currVFO 1 VFOB",
      "t.md:4 ./build/k2sim --run ./build/k2term | head -1",
      "t.md:7 ssh host   # a comment",
      "t.md:8 sudo apt-get install a   b",
      "t.md:12 k2sim",
      "t.md:12 rigctl -m 2",
  };
  EXPECT_EQ(commands, expected);
  ASSERT_EQ(md.size(), 6U);
  EXPECT_EQ(md[5].steps[0].shown, std::vector<std::string>{"/dev/pts/3"});
  EXPECT_EQ(md[5].steps[1].shown, std::vector<std::string>{"Rig command: q"});

  markdown_examples("t.md", "```\nk2term\n```\n", problems);
  EXPECT_EQ(problems.size(), 1U) << "a block that does not say what it holds";

  problems.clear();
  const std::vector<example> man = man_examples("t.1", R"(.SH OPTIONS
.B k2term \-\-help
names it, and
.BR "k2term | head \-1" ),
.RB ( "F currVFO 7040000" );
.SH EXAMPLES
.nf
.B k2sim \-\-spin
/dev/pts/3
.B k2term /dev/pts/3
.fi
)",
                                                problems);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  commands.clear();
  for (const example& e : man) {
    for (const step& s : e.steps) commands.push_back(e.where + " " + s.command);
  }
  const std::vector<std::string> expected_man = {
      "t.1:2 k2term --help",
      "t.1:4 k2term | head -1",
      "t.1:5 rigctl -m 2 -r 127.0.0.1:4532 F currVFO 7040000",
      "t.1:7 k2sim --spin",
      "t.1:7 k2term /dev/pts/3",
  };
  EXPECT_EQ(commands, expected_man);
  EXPECT_EQ(kind_of("./build/k2sim"), kind::sim_server);
  EXPECT_EQ(kind_of("k2sim --run k2term | head -1"), kind::program);
  EXPECT_EQ(kind_of(rigctl_prefix), kind::rigctl_shell);
  EXPECT_EQ(kind_of(rigctl_prefix + " f currVFO"), kind::rigctl_network);
  EXPECT_EQ(kind_of("rigctl -m 2021 -r /dev/pts/3 -s 4800 f"), kind::k2_driver);
  EXPECT_EQ(kind_of("ssh -L 4532:127.0.0.1:4532 station   # at home"), kind::excused);
  EXPECT_EQ(kind_of("make"), kind::unknown);
  EXPECT_EQ(kind_of("cmake -S . -B build && cmake --build build && ctest --test-dir build"),
            kind::unknown);
}

// ---- The tests: rigctl against k2term --listen ------------------------------------------

// k2term --listen on the simulated K2, at the ports the documents give, with the radio's side
// of the line watched.
class radio_behind_k2term {
 public:
  radio_behind_k2term() : seen_(std::make_shared<seen>()) {
    radio_.on_command([seen = seen_](std::string_view) {
      seen->count.fetch_add(1);
      seen->last_ns.store(k2rig::clock::now().time_since_epoch().count());
    });
    radio_.start();
    k2term_ = std::make_unique<k2term_process>(
        std::initializer_list<std::string>{"--listen", radio_.slave_path()});
  }
  ~radio_behind_k2term() { radio_.stop(); }

  ::testing::AssertionResult ready() {
    if (!k2term_->wait_for_line("Port initialized", in())) {
      return ::testing::AssertionFailure() << "k2term did not start:\n" << k2term_->stderr_text();
    }
    if (!hamlib_test::wait_until_listening(k2term_->pid(), listen_port, 10s)) {
      return ::testing::AssertionFailure() << "k2term does not listen on 4532:\n"
                                           << k2term_->stderr_text();
    }
    return ::testing::AssertionSuccess();
  }

  /// Commands the radio has received so far.
  std::uint64_t received() const { return seen_->count.load(); }

  /// A client such as the documents' commands start with, and then nothing on the line for a
  /// while: what k2term asks the radio for a client's first questions is asked before the
  /// command that is judged, and counted for none.
  bool settle() {
    shell_command client(rigctl_prefix, process_options::input::null);
    if (client.wait_exit(in()).timed_out()) return false;
    return quiet();
  }

  /// True once the radio has received nothing for 300 ms.
  bool quiet(deadline until = in()) {
    for (;;) {
      const auto last = k2rig::clock::time_point(k2rig::clock::duration(seen_->last_ns.load()));
      if (k2rig::clock::now() - last >= 300ms) return true;
      if (k2rig::clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  k2term_process& k2term() { return *k2term_; }

 private:
  struct seen {
    std::atomic<std::uint64_t> count{0};
    std::atomic<k2rig::clock::rep> last_ns{0};
  };
  std::shared_ptr<seen> seen_;
  k2sim::server radio_;
  std::unique_ptr<k2term_process> k2term_;
};

struct one_shot {
  k2rig::exit_status status;
  std::string out, err;
  std::uint64_t to_radio = 0;
  std::size_t screen_from = 0;  ///< k2term's first status line since the command started

  bool did_nothing() const { return non_empty_lines(out).empty() && to_radio == 0; }
  std::string report() const {
    return "status " + k2rig::describe(status) + ", " + std::to_string(to_radio) +
           " commands to the radio, standard output:\n" + out + "standard error:\n" + err;
  }
};

// rigctl's way of saying that a command failed. Its standard error may also hold scraps of its
// own tracing as it ends, which say nothing about the command.
bool reports_an_error(const std::string& err) {
  for (const char* word : {"error", "Error", "Invalid", "invalid", "Unknown", "unknown"}) {
    if (err.find(word) != std::string::npos) return true;
  }
  return false;
}

one_shot run_against(radio_behind_k2term& rig, const std::string& command) {
  one_shot result;
  if (!rig.settle()) {
    ADD_FAILURE() << "the radio's line never went quiet before " << command;
    return result;
  }
  const std::uint64_t before = rig.received();
  result.screen_from = rig.k2term().lines().size();
  shell_command client(command, process_options::input::null);
  result.status = client.wait_exit(in(30s));
  result.out = client->stdout_text();
  result.err = client->stderr_text();
  if (!rig.quiet()) ADD_FAILURE() << "the radio's line never went quiet after " << command;
  result.to_radio = rig.received() - before;
  return result;
}

// True once k2term's screen has shown a line with `text` in it, from its line `from` on.
bool shows(radio_behind_k2term& rig, std::size_t from, const std::string& text,
           deadline until = in()) {
  return rig.k2term()
      .wait_for_line_matching(
          [&](const std::string& line) { return line.find(text) != std::string::npos; }, until,
          from)
      .has_value();
}

// rigctl's own shell, fed what the document types at its prompt; what it prints for each
// must be what the document shows (blank lines aside).
void run_rigctl_shell(radio_behind_k2term& rig, const std::string& where, const step& s) {
  std::vector<std::pair<std::string, std::vector<std::string>>> typed;  // line, shown after it
  std::vector<std::string> before_first;
  for (const std::string& line : s.shown) {
    if (line.rfind(rig_prompt, 0) == 0) {
      typed.push_back({line.substr(rig_prompt.size()), {}});
    } else if (!typed.empty()) {
      typed.back().second.push_back(line);
    } else {
      before_first.push_back(line);
    }
  }
  SCOPED_TRACE(describe(where, s.command));
  std::cout << "ran " << describe(where, s.command) << ", typing " << typed.size() << " lines\n";
  ASSERT_TRUE(rig.settle());
  const std::uint64_t before = rig.received();
  hamlib_test::tool_process shell({"bash", "-c", s.command});
  EXPECT_EQ(non_empty_lines(shell.until_prompt(30s)), non_empty(before_first));
  ASSERT_FALSE(shell.timed_out()) << "no prompt";
  const std::size_t screen_from = rig.k2term().lines().size();
  std::size_t printed = 0;
  bool keys = false, unkeys = false;
  for (const auto& [line, shown] : typed) {
    keys = keys || doc_text::collapse_spaces(line) == "T currVFO 1";
    unkeys = unkeys || (keys && doc_text::collapse_spaces(line) == "T currVFO 0");
    const std::string out = shell.command(line);
    printed += non_empty_lines(out).size();
    EXPECT_EQ(non_empty_lines(out), non_empty(shown)) << "typed at the prompt: " << line;
  }
  shell.finish(30s);
  EXPECT_EQ(shell.status(), 0);
  EXPECT_TRUE(rig.quiet());
  // A tune in rigctl's shell, as the README tells it: keyed and unkeyed by the client, on the
  // operator's screen, and not unkeyed for a client that has gone.
  if (keys) {
    EXPECT_TRUE(shows(rig, screen_from, "Transmit: keyed by 127.0.0.1:"));
  }
  if (unkeys) {
    EXPECT_TRUE(shows(rig, screen_from, "Transmit: unkeyed by 127.0.0.1:"));
    EXPECT_FALSE(shows(rig, screen_from, "has gone", in(0s)));
  }
  if (!typed.empty()) {
    EXPECT_TRUE(printed > 0 || rig.received() > before)
        << "what the document types at rigctl's prompt printed nothing and sent nothing";
  }
}

TEST(DocExamples, RigctlCommandsAnswerOrReachTheRadioAsPrinted) {
  if (!hamlib_test::find_on_path("rigctl"))
    GTEST_SKIP() << "rigctl is not installed (libhamlib-utils)";
  ASSERT_TRUE(ports_are_ours());
  radio_behind_k2term rig;
  ASSERT_TRUE(rig.ready());

  // The judge first: each of these does nothing, and it must say so.
  for (const std::string& command : known_to_do_nothing) {
    const one_shot result = run_against(rig, command);
    EXPECT_TRUE(result.status.exited && result.status.code == 0 && result.did_nothing())
        << command << " was once in the README and does nothing as typed, yet here:\n"
        << result.report();
  }

  const documents docs = read_documents();
  std::size_t run = 0;
  for (const planned& p : plan(docs)) {
    if (p.how == kind::rigctl_shell) {
      run_rigctl_shell(rig, p.where, p.what);
      ++run;
      continue;
    }
    if (p.how != kind::rigctl_network) continue;
    const one_shot result = run_against(rig, p.what.command);
    ++run;
    std::cout << "ran " << describe(p.where, p.what.command) << ": " << result.report() << "\n";
    EXPECT_TRUE(result.status.exited && result.status.code == 0)
        << describe(p.where, p.what.command) << "\nfails:\n"
        << result.report();
    EXPECT_FALSE(reports_an_error(result.err))
        << describe(p.where, p.what.command) << "\nreports an error:\n"
        << result.report();
    EXPECT_FALSE(result.did_nothing())
        << describe(p.where, p.what.command) << "\nprints nothing and sends nothing to the radio:\n"
        << result.report();
    if (!p.what.shown.empty()) {
      EXPECT_EQ(non_empty_lines(result.out), non_empty(p.what.shown))
          << describe(p.where, p.what.command);
    }
    // rigctl leaves as soon as it has keyed the radio, and k2term unkeys it for a client that
    // has gone, as the README warns.
    const std::vector<std::string> words = shell_words(p.what.command);
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "T" && words[i + 1] == "currVFO" && words[i + 2] == "1") {
        EXPECT_TRUE(shows(rig, result.screen_from, "has gone: unkeyed"))
            << describe(p.where, p.what.command);
      }
    }
  }
  EXPECT_GE(run, 10U);
}

// ---- The tests: k2sim and k2term --------------------------------------------------------

// k2term's port answers a read, as a logger's would be.
::testing::AssertionResult network_port_answers() {
  try {
    k2term_e2e::connection client(listen_port);
    const std::string answer = client.ask("f");
    if (answer.size() > 1 && std::isdigit(static_cast<unsigned char>(answer[0]))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "f was answered \"" << answer << "\"";
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "no network port on 4532: " << error.what();
  }
}

// k2term's keyer port takes a logger's text: the status line says it goes out.
::testing::AssertionResult keyer_port_takes(k2term_process& shell) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = hamlib_test::loopback(keyer_port);
  const char text[] = "E";
  ::sendto(fd, text, 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  const bool shown = shell
                         .wait_for_line_matching(
                             [](const std::string& line) {
                               return line.rfind("CW from 127.0.0.1:", 0) == 0 && line.size() > 3 &&
                                      line.substr(line.size() - 3) == ": E";
                             },
                             in())
                         .has_value();
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a datagram to UDP 6789 was not taken";
}

// One program example: a k2term (alone, or under k2sim --run) with a keyboard, quit with
// ESC x as the README says; or one that ends by itself (--help, a pipeline).
void run_program(const std::string& where, const std::string& command) {
  SCOPED_TRACE(describe(where, command));
  std::cout << "ran " << describe(where, command) << "\n";
  const std::vector<std::string> words = shell_words(command);
  const auto has = [&](const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  if (has("--help") || has("--version")) {
    shell_command shell(command, process_options::input::null);
    const k2rig::exit_status status = shell.wait_exit(in(30s));
    EXPECT_TRUE(status.exited && status.code == 0) << k2rig::describe(status) << "\n"
                                                   << shell->stderr_text();
    EXPECT_FALSE(shell->stdout_text().empty()) << "prints nothing";
    return;
  }
  if (is_pipeline(command)) {
    // k2term's output goes to a reader that leaves after a line: the next line k2term prints
    // (at the latest the S meter's, after the key "s") finds it gone, and k2term ends.
    // It may end at its second line already, before it has put the keyboard in key mode.
    shell_command shell(command);
    ASSERT_TRUE(shell->wait_for_line_matching([](const std::string&) { return true; }, in()));
    for (const deadline until = in(); !shell->wait_ended(in(20ms));) {
      if (shell->wait_for_key_mode(in(0s))) {
        shell->send_keys("s");
        break;
      }
      ASSERT_LT(k2rig::clock::now(), until) << "k2term neither ended nor read the keys";
    }
    const k2rig::exit_status status = shell.wait_exit(in());
    EXPECT_TRUE(status.exited && status.code == 0)
        << k2rig::describe(status)
        << (status.timed_out() ? ": k2term ran on after its output's reader had gone" : "") << "\n"
        << shell->stderr_text();
    return;
  }
  shell_command shell(command);
  ASSERT_TRUE(shell->wait_for_line("Port initialized", in(30s)))
      << "standard output:\n"
      << shell->stdout_text() << "standard error:\n"
      << shell->stderr_text();
  ASSERT_TRUE(shell->wait_for_key_mode(in()));
  if (has("--listen")) {
    EXPECT_TRUE(network_port_answers());
  }
  if (has("--keyer")) {
    EXPECT_TRUE(keyer_port_takes(*shell));
  }
  shell->send_keys("\x1bx");
  const k2rig::exit_status status = shell.wait_exit(in());
  EXPECT_TRUE(status.exited && status.code == 0) << k2rig::describe(status);
  EXPECT_TRUE(shell->wait_for_line("Program exit", in(0s)));
}

// One example whose steps are k2sim and the programs on its device: a k2sim without --run
// serves while the rest runs, and the device it prints stands for the one the document shows.
void run_program_example(const documents& docs, std::size_t index) {
  const example& e = docs.examples[index];
  std::vector<std::unique_ptr<shell_command>> servers;
  std::vector<std::pair<std::string, std::string>> devices;  // shown, actual
  auto substituted = [&](std::string command) {
    for (const auto& [shown, actual] : devices) {
      for (std::size_t at = command.find(shown); at != std::string::npos;
           at = command.find(shown, at + actual.size())) {
        command.replace(at, shown.size(), actual);
      }
    }
    return command;
  };
  for (const step& s : e.steps) {
    const kind how = kind_of(s.command);
    SCOPED_TRACE(describe(e.where, s.command));
    if (how == kind::sim_server) {
      auto server = std::make_unique<shell_command>(s.command);
      const auto line = (*server)->wait_for_line_matching(
          [](const std::string& text) { return text.rfind("/dev/pts/", 0) == 0; }, in());
      ASSERT_TRUE(line) << "k2sim printed no device:\n" << (*server)->stderr_text();
      const std::string actual = (*server)->lines()[*line];
      if (!s.shown.empty()) {
        ASSERT_EQ(s.shown.front().rfind("/dev/pts/", 0), 0U)
            << "the document shows k2sim print " << s.shown.front();
        devices.emplace_back(s.shown.front(), actual);
      }
      servers.push_back(std::move(server));
    } else if (how == kind::k2_driver) {
      if (!hamlib_test::find_on_path("rigctl")) continue;
      std::cout << "ran " << describe(e.where, substituted(s.command)) << "\n";
      shell_command driver(substituted(s.command), process_options::input::null);
      const k2rig::exit_status status = driver.wait_exit(in(90s));
      EXPECT_TRUE(status.exited && status.code == 0) << k2rig::describe(status) << "\n"
                                                     << driver->stderr_text();
      if (s.shown.empty()) {
        EXPECT_FALSE(non_empty_lines(driver->stdout_text()).empty()) << "prints nothing";
      } else {
        EXPECT_EQ(non_empty_lines(driver->stdout_text()), non_empty(s.shown));
      }
    } else if (how == kind::program) {
      run_program(e.where, substituted(s.command));
    }
  }
  // Ctrl-C, as the README says, ends each k2sim; it ends with 0.
  for (auto& server : servers) {
    (*server)->send_keys("\x03");
    const k2rig::exit_status status = server->wait_exit(in());
    EXPECT_TRUE(status.exited && status.code == 0)
        << "k2sim after Ctrl-C: " << k2rig::describe(status);
  }
}

TEST(DocExamples, K2simAndK2termRunAsPrinted) {
  ASSERT_TRUE(ports_are_ours());
  const documents docs = read_documents();
  std::set<std::string> done;  // an example shown twice is run once
  std::size_t run = 0;
  for (std::size_t index = 0; index < docs.examples.size(); ++index) {
    const example& e = docs.examples[index];
    std::string all;
    bool programs = false;
    for (const step& s : e.steps) {
      const kind how = kind_of(s.command);
      programs =
          programs || how == kind::program || how == kind::sim_server || how == kind::k2_driver;
      all += s.command + "\n" + doc_text::collapse_spaces(joined(s.shown)) + "\n";
    }
    if (!programs || !done.insert(all).second) continue;
    run_program_example(docs, index);
    ++run;
  }
  EXPECT_GE(run, 8U);
}

// ---- The tests: the first command of Try it ---------------------------------------------

// Set for the commands the build test runs, so that nothing they start runs it again.
constexpr const char* inside_a_build = "K2TEST_INSIDE_A_DOCUMENTED_BUILD";

void copy_sources(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("build", 0) == 0 || name == ".git") continue;  // build trees and history
    fs::copy(entry.path(), to / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

TEST(DocExamples, TheFirstCommandBuildsOnlyTheProgramsAndRunsK2termOnK2sim) {
#ifdef K2TEST_SANITIZED
  GTEST_SKIP() << "the command builds the plain programs in every tree: the plain tree runs it";
#endif
  if (std::getenv(inside_a_build) != nullptr) GTEST_SKIP() << "run by a build this test ran";
  const documents docs = read_documents();
  std::vector<planned> builds;
  for (const planned& p : plan(docs)) {
    if (p.how == kind::build) builds.push_back(p);
  }
  ASSERT_FALSE(builds.empty()) << "no build command to run";
  const fs::path copy = work_directory / "sources";
  copy_sources(K2TERM_SOURCE_DIR, copy);
  const fs::path back = fs::current_path();
  fs::current_path(copy);
  // Below the tests beside it, on at most four cores: nproc takes OMP_NUM_THREADS as its count.
  ::setpriority(PRIO_PROCESS, 0, 10);
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (const planned& p : builds) {
    SCOPED_TRACE(describe(p.where, p.what.command));
    shell_command shell(
        p.what.command, process_options::input::keyboard,
        {"OMP_NUM_THREADS=" + std::to_string(cores), std::string(inside_a_build) + "=1"});
    ASSERT_TRUE(shell->wait_for_line("Port initialized", in(15min)))
        << "standard output:\n"
        << shell->stdout_text() << "standard error:\n"
        << shell->stderr_text();
    EXPECT_FALSE(fs::exists(copy / "build" / "tests")) << "the tests were built too";
    EXPECT_FALSE(fs::exists(copy / "build" / "bench")) << "the benchmarks were built too";
    ASSERT_TRUE(shell->wait_for_key_mode(in()));
    shell->send_keys("\x1bx");
    const k2rig::exit_status status = shell.wait_exit(in());
    EXPECT_TRUE(status.exited && status.code == 0) << k2rig::describe(status);
    EXPECT_TRUE(shell->wait_for_line("Program exit", in(0s)));
  }
  fs::current_path(back);
}

// ---- Setting up -------------------------------------------------------------------------

// How this program gets a network of its own: util-linux's unshare runs it again in a new
// network namespace, and for an ordinary user in a new user namespace too, as its root there,
// which may bring the loopback up. (The program cannot enter them itself: a user namespace
// takes a process of one thread, and a sanitizer's runtime starts threads of its own, also in
// a child after fork.)
std::vector<std::string> unshare_command() {
  const auto unshare = hamlib_test::find_on_path("unshare");
  if (!unshare) return {};
  std::vector<std::string> command = {*unshare, "--net"};
  if (::geteuid() != 0) command.insert(command.end(), {"--user", "--map-root-user"});
  return command;
}

// True when unshare can make the namespaces here, tried on a program that does nothing.
bool namespaces_can_be_made(std::vector<std::string> command, std::string& why) {
  if (command.empty()) {
    why = "unshare (util-linux) is not installed";
    return false;
  }
  command.insert(command.end(), {"--", "/bin/true"});
  std::string line;
  for (const std::string& word : command) line += (line.empty() ? "" : " ") + word;
  const int status = std::system((line + " 2>/dev/null").c_str());
  if (status == 0) return true;
  why = line + " fails here";
  return false;
}

// In the namespaces: the loopback is down in a new network until someone brings it up.
std::string bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags |= IFF_UP;
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int error = errno;
  if (fd >= 0) ::close(fd);
  return up ? std::string() : std::string("bringing up the loopback: ") + std::strerror(error);
}

// The directory the commands run in: ./build is the tree under test.
fs::path make_work_directory() {
  std::string pattern = (fs::temp_directory_path() / "k2term-doc-examples.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path dir = pattern;
  const fs::path tree = fs::path(K2TERM_BINARY).parent_path();
  fs::create_directory_symlink(tree, dir / "build");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (tree.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  return dir;
}

}  // namespace

// Unless it is listing its tests, the program runs itself again in a network of its own where
// the system allows it, and says which network the examples run in.
int main(int argc, char** argv) {
  // InitGoogleTest takes its flags out of argv; the program is run again with all of them.
  std::vector<std::string> arguments(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  const bool listing = GTEST_FLAG_GET(list_tests);
  const char* const marker = "K2TEST_DOC_EXAMPLES_NETWORK";
  if (!listing && std::getenv(marker) == nullptr) {
    std::vector<std::string> command = unshare_command();
    std::string why;
    if (namespaces_can_be_made(command, why)) {
      std::error_code error;
      const std::string self = fs::read_symlink("/proc/self/exe", error).string();
      command.push_back("--");
      command.push_back(self);
      command.insert(command.end(), arguments.begin() + 1, arguments.end());
      std::vector<char*> again;
      for (std::string& word : command) again.push_back(word.data());
      again.push_back(nullptr);
      ::setenv(marker, "own", 1);
      ::execv(again.front(), again.data());
      why = std::string("exec ") + again.front() + ": " + std::strerror(errno);
    }
    ::setenv(marker, ("shared: " + why).c_str(), 1);
  }
  if (const char* note = std::getenv(marker); note != nullptr && !listing) {
    const std::string text = note;
    network_note = text == "own" ? bring_up_loopback() : text.substr(text.find(": ") + 2);
    private_network = text == "own" && network_note.empty();
    if (private_network) network_note = "a network namespace of its own";
    std::cout << "The examples run in "
              << (private_network ? network_note
                                  : "the machine's own network (" + network_note + ")")
              << ".\n";
  }
  if (!listing) {
    work_directory = make_work_directory();
    if (work_directory.empty()) {
      std::perror("mkdtemp");
      return 1;
    }
    fs::current_path(work_directory);
  }
  const int result = RUN_ALL_TESTS();
  if (!listing) {
    std::error_code error;
    fs::current_path("/", error);
    fs::remove_all(work_directory, error);
  }
  return result;
}
