// The operator's side of the real k2term: what each key and escape sequence sends to the radio
// and prints, how the program ends (quit, end of input, signals) and gives the keyboard back,
// and suspending it with Ctrl-Z under a real job-control shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rig.h"

extern char** environ;

namespace {

using k2rig::describe;
using k2rig::exit_status;
using k2rig::fd;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using k2rig::serial_line;

constexpr std::string_view kStartupCommands = "AI2;K22;PC050;UP1;RC;DS;FW00001;GT;NB;KS;";
constexpr std::string_view kQuit = "\x1bx";
// Asks for the S meter. Sent after a case's keys, its "BG;" shows that every key before it was
// taken and that no escape sequence was left open to swallow the next key.
constexpr std::string_view kSentinelKey = "s";
constexpr std::string_view kSentinelCommand = "BG;";

const std::vector<std::string> kHead = {"", "Program Start", "Port initialized"};

std::vector<std::string> session_lines(const std::vector<std::string>& middle) {
  std::vector<std::string> all = kHead;
  all.insert(all.end(), middle.begin(), middle.end());
  all.push_back("Program exit");
  return all;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "[" + l + "]\n";
  return s;
}

void expect_exit_status(k2term_process& k2, int code) {
  const exit_status s = k2.wait_exit(in());
  EXPECT_TRUE(s.exited && s.code == code)
      << "expected exit status " << code << ", " << describe(s) << "\nstdout:\n"
      << k2.stdout_text() << "stderr:\n"
      << k2.stderr_text();
}

void expect_keyboard_restored(const k2term_process& k2) {
  EXPECT_TRUE(k2rig::same_settings(k2.keyboard_settings(), k2.keyboard_settings_at_start()))
      << "now:    " << describe(k2.keyboard_settings())
      << "\nbefore: " << describe(k2.keyboard_settings_at_start());
}

// A k2term on a fresh line whose start-up is over and whose keys are live.
void start_session(serial_line& line, k2term_process& k2) {
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands)
      << k2.stdout_text() << k2.stderr_text();
  ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
}

std::string bytes(int from, int to) {
  std::string s;
  for (int b = from; b <= to; ++b) s += static_cast<char>(b);
  return s;
}

// ---- The key table ------------------------------------------------------------------------

struct key_case {
  const char* name;
  std::string keys;
  std::string sent;                     // exact bytes on the line for the keys
  std::vector<std::string> lines = {};  // exact lines printed for the keys
  // Replies written to the line first, and the lines they print (all awaited before any key).
  std::string replies = {};
  std::vector<std::string> reply_lines = {};
  bool quits = false;  // the keys end the program by themselves; nothing after them is taken
  // The operator stops typing after this many bytes, for longer than any escape timeout.
  std::size_t pause_at = std::string::npos;
};

void PrintTo(const key_case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";
const std::string kF1 = "\x1bOP";

std::string times(int n, const std::string& s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const key_case kKeyCases[] = {
    {"BandUp", "B", "SW01;", {"Band UP"}},
    {"BandDown", "b", "SW03;", {"Band DOWN"}},
    {"Cw", "c", "MD3;"},
    {"Lsb", "l", "MD1;"},
    {"Usb", "u", "MD2;"},
    {"Rtty", "y", "MD6;"},
    {"SMeter", "s", "BG;"},
    {"FilterCyclesThroughFourFromTheFirst", "fffff",
     "FW00002;FW00003;FW00004;FW00001;FW00002;"},
    {"RightTunesUpByOneAtStart", kRight, "UP1;"},
    {"LeftTunesDownByOneAtStart", kLeft, "DN1;"},
    {"UpChangesOnlyTheStep", kUp, ""},
    {"DownChangesOnlyTheStep", kDown, ""},
    {"EachStepTunesByItsSize", kUp + kRight + kUp + kRight + kUp + kRight + kLeft,
     "UP2;UP3;UP4;DN4;"},
    {"StepStopsAtFour", times(5, kUp) + kRight, "UP4;"},
    {"StepIsNotCountedPastFour", times(5, kUp) + kDown + kRight, "UP3;"},
    {"StepStopsAtOne", kDown + kLeft, "DN1;"},
    {"StepIsNotCountedBelowOne", kDown + kDown + kUp + kRight, "UP2;"},
    {"F1ShowsTheVfos",
     kF1,
     "",
     {"7040.00 Khz. VFO A Receive ", "14060.12 Khz. VFO B Transmit ", ""},
     "FA00007040000;FB00014060120;FR0;FT1;",
     {"7040.00 Khz. VFO A Receive ", "14060.12 Khz. VFO B Transmit ", ""}},
    {"F1BeforeAnyReportPrintsAnEmptyLine", kF1, "", {""}},
    {"OtherCapitalsAreIgnored", "ACDEFGHIJKLMNOPQRSTUVWXYZ", ""},
    {"DigitsAreIgnored", "0123456789", ""},
    {"OtherLettersAndPunctuationAreIgnored",
     "adeghijkmnopqtvwxz!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", ""},
    {"CtrlDIsIgnored", "\x04", ""},
    // All control bytes but the ones the terminal itself acts on in key mode (Ctrl-C, Ctrl-Z,
    // Ctrl-\ raise signals; Ctrl-Q, Ctrl-S are flow control), white space and ESC.
    {"OtherControlBytesAreIgnored",
     bytes(1, 2) + bytes(5, 8) + bytes(14, 16) + "\x12" + bytes(20, 25) + bytes(29, 31) + "\x7f",
     ""},
    {"BytesFrom128To255AreIgnored", bytes(128, 255), ""},
};

const key_case kSequenceCases[] = {
    {"QuitAtOnce", std::string(kQuit) + "B", "", {}, "", {}, true},
    {"XAloneDoesNothing", "x", ""},
    {"ThirdByteOfAnUnknownSequenceIsNotAKey", "\x1bzb" "b", "SW03;", {"Band DOWN"}},
    {"ByteAfterAnUnknownSequenceIsAKey", "\x1b[[B", "SW01;", {"Band UP"}},
    {"EscAsSecondByteDoesNotQuit", "\x1b\x1bx", ""},
    {"TildeAfterAFourByteSequenceIsIgnored", "\x1b[2~", ""},
    {"UnknownF2ThenAKey", "\x1bOQ" "b", "SW03;", {"Band DOWN"}},
    {"ArrowLetterNeedsTheBracket", "\x1bOC", ""},
    {"F1LetterNeedsTheO", "\x1b[P", ""},
    {"WhitespaceInsideTheQuitSequence", "\x1b \rxB", "", {}, "", {}, true},
    {"WhitespaceInsideAnArrow", "\x1b\n[\tC", "UP1;"},
    {"NulInsideAnArrow", std::string("\x1b\0[\0C", 5), "UP1;"},
    {"LoneEscWaitsForItsSecondByte", kRight, "UP1;", {}, "", {}, false, 1},
};

const key_case kReverseCases[] = {
    {"BeforeAnyMode", "r", ""},
    {"FromCw", "r", "MD7;", {}, "MD3;", {"CW"}},
    {"FromRtty", "r", "MD9;", {}, "MD6;", {"RTTY"}},
    {"FromCwReverse", "r", "", {}, "MD7;", {"CW Reverse"}},
    {"FromRttyReverse", "r", "", {}, "MD9;", {"RTTY Reverse"}},
    {"FromLsb", "r", "", {}, "MD1;", {"LSB"}},
    {"FromUsb", "r", "", {}, "MD2;", {"USB"}},
    // Shown as CW, but the stored report is "03", not the radio's usual "3".
    {"FromCwWithALeadingZero", "r", "", {}, "MD03;", {"CW"}},
    {"FollowsTheLatestReport", "r", "", {}, "MD3;MD1;", {"CW", "LSB"}},
};

class KeyTable : public testing::TestWithParam<key_case> {};

TEST_P(KeyTable, SendsAndPrintsExactly) {
  const key_case& c = GetParam();
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);

  if (!c.replies.empty()) {
    line.write(c.replies);
    const auto last = k2.wait_for_line_matching([](const std::string&) { return true; }, in(),
                                                kHead.size() + c.reply_lines.size() - 1);
    ASSERT_TRUE(last) << k2.stdout_text();
  }

  const std::string_view keys = c.keys;
  if (c.pause_at < keys.size()) {
    k2.send_keys(keys.substr(0, c.pause_at));
    // Not a wait for an event: the pause itself is what is tested. It is longer than the
    // escape timeouts of readline, vim and curses, none of which this program may have.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    k2.send_keys(keys.substr(c.pause_at));
  } else {
    k2.send_keys(keys);
  }
  if (!c.quits) {
    k2.send_keys(kSentinelKey);
    k2.send_keys(kQuit);
  }
  expect_exit_status(k2, 0);

  std::vector<std::string> middle = c.reply_lines;
  middle.insert(middle.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(joined(k2.lines()), joined(session_lines(middle)));
  // The program is gone, so this is everything it wrote.
  EXPECT_EQ(line.read_available(), c.sent + std::string(c.quits ? "" : kSentinelCommand));
  EXPECT_EQ(k2.stderr_text(), "");
  expect_keyboard_restored(k2);
}

std::string case_name(const testing::TestParamInfo<key_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTable, testing::ValuesIn(kKeyCases), case_name);
INSTANTIATE_TEST_SUITE_P(Sequences, KeyTable, testing::ValuesIn(kSequenceCases), case_name);
INSTANTIATE_TEST_SUITE_P(Reverse, KeyTable, testing::ValuesIn(kReverseCases), case_name);

// ---- Ending the program -------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "k2keys-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct eof_case {
  const char* name;
  std::string input;
  std::string sent;
  std::vector<std::string> lines;
};

// Keys from a file: the end of the file ends the program as ESC x does, and the last key is
// acted on once, not again when the read finds nothing more.
TEST(K2termEndOfInput, EndsTheProgramAfterTheLastKey) {
  const eof_case cases[] = {
      {"band up", "B", "SW01;", {"Band UP"}},
      {"S meter", "s", "BG;", {}},
      {"empty", "", "", {}},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const eof_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keys = dir.path() + "/keys";
    std::ofstream(keys, std::ios::binary | std::ios::trunc) << c.input;
    serial_line line;
    process_options o;
    o.args = {line.path()};
    o.stdin_from = process_options::input::file;
    o.stdin_file = keys;
    k2term_process k2(o);
    EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
    expect_exit_status(k2, 0);
    EXPECT_EQ(joined(k2.lines()), joined(session_lines(c.lines)));
    EXPECT_EQ(line.read_available(), c.sent);
    EXPECT_EQ(k2.stderr_text(), "");
  }
}

struct signal_case {
  const char* name;
  int sig;
  std::string key;  // typed on the keyboard; empty: sent with kill
};

void PrintTo(const signal_case& c, std::ostream* os) {
  *os << c.name;
}

class EndingSignal : public testing::TestWithParam<signal_case> {};

// Each of these ends the program by that very signal, as it would end a program that never
// touched the terminal, and the keyboard gets its settings back first.
TEST_P(EndingSignal, RestoresTheKeyboardAndDiesByTheSignal) {
  const signal_case& c = GetParam();
  // SIGQUIT dumps core by default; none is wanted in the test's directory.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);

  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  k2.send_keys(kSentinelKey);
  ASSERT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand);

  if (c.key.empty()) {
    k2.kill(c.sig);
  } else {
    k2.send_keys(c.key);
  }
  const exit_status s = k2.wait_exit(in());
  EXPECT_TRUE(s.signaled && s.signal == c.sig)
      << "expected death by signal " << c.sig << ", " << describe(s) << "\nstdout:\n"
      << k2.stdout_text() << "stderr:\n"
      << k2.stderr_text();
  expect_keyboard_restored(k2);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         testing::Values(signal_case{"CtrlC", SIGINT, "\x03"},
                                         signal_case{"CtrlBackslash", SIGQUIT, "\x1c"},
                                         signal_case{"Term", SIGTERM, ""},
                                         signal_case{"Hup", SIGHUP, ""},
                                         signal_case{"Quit", SIGQUIT, ""}),
                         [](const testing::TestParamInfo<signal_case>& info) {
                           return std::string(info.param.name);
                         });

// ESC x while the receive thread is busy printing a flood of replies: "Program exit" is the
// last line, whole, and no line of the receive thread is cut or comes after it.
TEST(K2termQuit, IsTheLastWholeLineWhileRepliesArePrinting) {
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "MD3;";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    serial_line line;
    k2term_process k2({line.path()});
    start_session(line, k2);
    line.write(flood);
    ASSERT_TRUE(k2.wait_for_line("CW", in())) << k2.stdout_text();
    k2.send_keys(kQuit);
    expect_exit_status(k2, 0);

    const std::vector<std::string> lines = k2.lines();
    ASSERT_GT(lines.size(), kHead.size() + 1) << k2.stdout_text();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), kHead);
    EXPECT_EQ(lines.back(), "Program exit");
    for (std::size_t i = kHead.size(); i + 1 < lines.size(); ++i) {
      ASSERT_EQ(lines[i], "CW") << "line " << i;
    }
    EXPECT_TRUE(k2.stdout_text().ends_with("\nProgram exit\n"));
    expect_keyboard_restored(k2);
  }
}

}  // namespace
