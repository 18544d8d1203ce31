// The operator's side of the real k2term: what each key and escape sequence sends to the radio
// and prints, how the program ends (quit, end of input, signals) and gives the keyboard back,
// and suspending it with Ctrl-Z under a real job-control shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
#include "rig_expect.h"
#include "tmux_session.h"

using k2rig::child_of;
using k2rig::proc_text;
using k2rig::process_state;
using k2rig::start_shell;

namespace {

using k2rig::expect_exit;
using k2rig::expect_keyboard_restored;
using k2rig::kStartupCommands;
using k2rig::start_session;

using k2rig::describe;
using k2rig::exit_status;
using k2rig::fd;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using k2rig::serial_line;

constexpr std::string_view kQuit = "\x1bx";
// Asks for the S meter. Sent after a case's keys, its "BG;" shows that every key before it was
// taken and that no escape sequence was left open to swallow the next key.
using k2rig::kSentinelCommand;
using k2rig::kSentinelKey;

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
// F1 as xterm, screen and tmux send it, as the Linux console does, and as rxvt does.
const std::string kF1 = "\x1bOP", kConsoleF1 = "\x1b[[A", kRxvtF1 = "\x1b[11~";

std::string times(int n, const std::string& s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The VFO report that a split prints, then the same display again for the key.
key_case f1_case(const char* name, const std::string& keys) {
  const std::vector<std::string> shown = {"7040.00 Khz. VFO A Receive ",
                                          "14060.12 Khz. VFO B Transmit ", ""};
  return {name, keys, "", shown, "FA00007040000;FB00014060120;FR0;FT1;", shown};
}

const key_case kKeyCases[] = {
    {"BandUp", "B", "SW01;", {"Band UP"}},
    {"BandDown", "b", "SW03;", {"Band DOWN"}},
    {"Cw", "c", "MD3;"},
    {"Lsb", "l", "MD1;"},
    {"Usb", "u", "MD2;"},
    {"Rtty", "y", "MD6;"},
    {"SMeter", "s", "BG;"},
    {"FilterCyclesThroughFourFromTheFirst", "fffff", "FW00002;FW00003;FW00004;FW00001;FW00002;"},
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
    f1_case("F1ShowsTheVfos", kF1),
    f1_case("ConsoleF1ShowsTheVfos", kConsoleF1),
    f1_case("RxvtF1ShowsTheVfos", kRxvtF1),
    {"F1BeforeAnyReportPrintsAnEmptyLine", kF1, "", {""}},
    {"OtherCapitalsAreIgnored", "ACDEFGHIJKLMNOPQRSTUVWXYZ", ""},
    {"DigitsAreIgnored", "0123456789", ""},
    {"OtherLettersAndPunctuationAreIgnored", "dehjmqtwx!\"#$%&'()*,:;@[\\]^_`{|}~", ""},
    {"CtrlDIsIgnored", "\x04", ""},
    // All control bytes but the ones the terminal itself acts on in key mode (Ctrl-C, Ctrl-Z,
    // Ctrl-\ raise signals; Ctrl-Q, Ctrl-S are flow control), white space and ESC.
    {"OtherControlBytesAreIgnored",
     bytes(1, 2) + bytes(5, 8) + bytes(14, 16) + "\x12" + bytes(20, 25) + bytes(29, 31) + "\x7f",
     ""},
    {"BytesFrom128To255AreIgnored", bytes(128, 255), ""},
};

// The console's own keys: each command goes with the query whose answer makes its status
// line (here no radio answers, so none prints), chosen from what the radio reported. A report
// that prints nothing is followed by a mode report, whose line shows it has been stored.
const key_case kConsoleKeyCases[] = {
    {"RitOn", "i", "RT1;IF;"},
    {"XitOn", "o", "XT1;IF;"},
    {"RitOffOnceReportedOn",
     "i",
     "RT0;IF;",
     {},
     "IF00007040000     +001010 0003000001 ;MD3;",
     {"CW"}},
    {"XitOffOnceReportedOn", "o", "XT0;IF;", {}, "XT1;MD3;", {"CW"}},
    {"OffsetUpDownAndClear", "><z", "RU;IF;RD;IF;RC;IF;"},
    {"SplitOn", "/", "FR0;FT1;LK;"},
    {"SplitOnWhenVfoAReceives",
     "/",
     "FT1;LK;",
     {},
     "FA00007040000;FB00007040000;FR0;FT0;",
     {"7040.00 Khz. VFO A Receive and transmit", ""}},
    {"SplitOff",
     "/",
     "FR0;LK;",
     {},
     "FA00007040000;FB00014060120;FR0;FT1;",
     {"7040.00 Khz. VFO A Receive ", "14060.12 Khz. VFO B Transmit ", ""}},
    {"AbSwap", "v", "SW09;LK;"},
    {"AEqualsB", "=", "SW10;LK;"},
    // The power is stepped from the radio's report, and asked for when it has not said.
    {"PowerAskedFirst", "+-", "PC;PC;"},
    {"PowerStepsFromTheReport", "+", "PC060;PC;", {}, "PC050;MD3;", {"CW"}},
    {"PowerDownStopsAtNothing", "-", "PC000;PC;", {}, "PC005;MD3;", {"CW"}},
    {"PowerKeepsTheRangeReported", "-", "PC0401;PC;", {}, "PC0501;MD3;", {"CW"}},
    {"PreampAttenuatorAgcBlanker", "pagn", "PA1;PA;RA01;RA;GT002;GT;NB1;NB;"},
    {"EachSwitchesFromItsReport",
     "pag",
     "PA0;PA;RA00;RA;GT004;GT;",
     {},
     "PA1;RA01;GT0021;MD3;",
     {"CW"}},
    // A typed frequency tunes the receive VFO; the marker behind it tells a refusal.
    {"TypedKhz", "14074\n", "FA00014074000;LK;"},
    {"TypedMhz", "7.0255\r", "FA00007025500;LK;"},
    {"TypedForVfoB", "7.04\n", "FB00007040000;LK;", {}, "FR1;MD3;", {"CW"}},
    {"TypedAndRefused",
     "350\n",
     "",
     {"Frequency 350 refused: 500 and up is kHz, below 30 is MHz, from 0.5 to 30 MHz"}},
    {"TypedThenAnotherKey", "14b", "SW03;", {"Band DOWN"}},
    {"TypedAndTakenBack", "7040\x7f\x7f\x7f\x7f\n", ""},
};

const key_case kSequenceCases[] = {
    {"QuitAtOnce", std::string(kQuit) + "B", "", {}, "", {}, true},
    {"XAloneDoesNothing", "x", ""},
    {"ThirdByteOfAnUnknownSequenceIsNotAKey",
     "\x1bzb"
     "b",
     "SW03;",
     {"Band DOWN"}},
    {"EscAsSecondByteDoesNotQuit", "\x1b\x1bx", ""},
    {"TildeAfterAFourByteSequenceIsIgnored", "\x1b[2~", ""},
    // Longer sequences are read whole: the B that ends Shift-Down or the Linux console's F2
    // is not the band key, and the key after them is a key again.
    {"ShiftDownIsNoKey", "\x1b[1;2B", ""},
    {"ConsoleF2IsNoKey", "\x1b[[B", ""},
    {"KeyAfterALongSequenceIsAKey",
     "\x1b[1;2B"
     "b",
     "SW03;",
     {"Band DOWN"}},
    {"UnknownF2ThenAKey",
     "\x1bOQ"
     "b",
     "SW03;",
     {"Band DOWN"}},
    {"ArrowsInApplicationCursorMode", "\x1bOA\x1bOC\x1bOB\x1bOD", "UP2;DN1;"},
    {"F1LetterNeedsTheO", "\x1b[P", ""},
    {"WhitespaceInsideTheQuitSequence", "\x1b \rxB", "", {}, "", {}, true},
    {"WhitespaceInsideAnArrow", "\x1b\n[\tC", "UP1;"},
    {"NulInsideAnArrow", std::string("\x1b\0[\0C", 5), "UP1;"},
    {"LoneEscWaitsForItsSecondByte", kRight, "UP1;", {}, "", {}, false, 1},
    // An X10 mouse report is read whole: its three bytes are button and position, not keys.
    {"X10MouseClickIsNoKey", "\x1b[M Bu", ""},
    {"X10MouseReleaseThenAKey",
     "\x1b[M#!!"
     "b",
     "SW03;",
     {"Band DOWN"}},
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
  expect_exit(k2, 0);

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
INSTANTIATE_TEST_SUITE_P(ConsoleKeys, KeyTable, testing::ValuesIn(kConsoleKeyCases), case_name);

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
    expect_exit(k2, 0);
    EXPECT_EQ(joined(k2.lines()), joined(session_lines(c.lines)));
    EXPECT_EQ(line.read_available(), c.sent);
    EXPECT_EQ(k2.stderr_text(), "");
  }
}

struct signal_case {
  const char* name;
  int sig;
  std::string key;  // the key the terminal turns into the signal
};

void PrintTo(const signal_case& c, std::ostream* os) {
  *os << c.name;
}

class SignalKey : public testing::TestWithParam<signal_case> {};

// The terminal's own signal keys end the program by that very signal, as they would end a
// program that never touched the terminal, and the keyboard gets its settings back first.
// The same for every ending signal sent with kill is the signal test's.
TEST_P(SignalKey, RestoresTheKeyboardAndDiesByTheSignal) {
  const signal_case& c = GetParam();
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  k2.send_keys(kSentinelKey);
  ASSERT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand);

  k2.send_keys(c.key);
  const exit_status s = k2.wait_exit(in());
  EXPECT_TRUE(s.signaled && s.signal == c.sig)
      << "expected death by signal " << c.sig << ", " << describe(s) << "\nstdout:\n"
      << k2.stdout_text() << "stderr:\n"
      << k2.stderr_text();
  expect_keyboard_restored(k2);
}

INSTANTIATE_TEST_SUITE_P(Keys, SignalKey,
                         testing::Values(signal_case{"CtrlC", SIGINT, "\x03"},
                                         signal_case{"CtrlBackslash", SIGQUIT, "\x1c"}),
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
    expect_exit(k2, 0);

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

// ---- Job control under a real shell -------------------------------------------------------

// Looks every few milliseconds until `done` or the deadline: the shell, tmux and the kernel
// give this test no event for files written in the pane or a process that stopped.
bool eventually(const std::function<bool()>& done, k2rig::deadline until) {
  return k2rig::eventually(done, until, std::chrono::milliseconds(5));
}

// A whole file written by a command in the pane (it ends with a newline), or nullopt.
std::optional<std::string> whole_file(const std::string& path, k2rig::deadline until) {
  std::string text;
  const bool ok = eventually(
      [&] {
        std::ifstream f(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(f), {});
        return text.ends_with('\n');
      },
      until);
  if (!ok) return std::nullopt;
  return text;
}

bool key_mode(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO)) == 0;
}

// Ctrl-Z gives the shell a cooked terminal with echo and stops the program; fg gives it the
// keys back at once, without Enter and without echo; ESC x leaves the terminal as it was.
TEST(K2termJobControl, CtrlZRestoresTheTerminalAndFgResumesKeyMode) {
  if (!k2rig::tmux_installed()) {
    GTEST_SKIP() << "tmux is not installed; install it to run the Ctrl-Z / fg test";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  k2rig::tmux_session shell(d + "/tmux.sock", "k2");
  ASSERT_TRUE(start_shell(shell));
  const pid_t sh = static_cast<pid_t>(std::atoi(shell.query("#{pane_pid}").c_str()));
  const std::string pane_tty = shell.query("#{pane_tty}");
  ASSERT_GT(sh, 0) << shell.tmux({"list-sessions"}).out;
  fd tty(::open(pane_tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(tty) << pane_tty;
  auto settings = [&] {
    termios t{};
    ::tcgetattr(tty.get(), &t);
    return t;
  };

  shell.type_line("stty -g > " + d + "/before");
  const auto before_g = whole_file(d + "/before", in());
  ASSERT_TRUE(before_g) << shell.scrollback();
  const termios before = settings();  // the shell reads its lines in these very settings

  serial_line line;
  shell.type_line(std::string("'") + K2TERM_BINARY + "' " + line.path());
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands) << shell.scrollback();
  pid_t k2 = -1;
  ASSERT_TRUE(eventually([&] { return (k2 = child_of(sh)) > 0; }, in()));
  ASSERT_TRUE(eventually([&] { return key_mode(settings()); }, in())) << describe(settings());
  shell.type(std::string(kSentinelKey));
  ASSERT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand);

  shell.key("C-z");
  ASSERT_TRUE(eventually([&] { return process_state(k2) == 'T'; }, in()))
      << "state " << process_state(k2) << "\n"
      << shell.scrollback();
  EXPECT_TRUE(k2rig::same_settings(settings(), before))
      << "stopped: " << describe(settings()) << "\nbefore:  " << describe(before);
  shell.type_line("stty -g > " + d + "/stopped");
  EXPECT_EQ(whole_file(d + "/stopped", in()), before_g) << shell.scrollback();

  shell.type_line("fg");
  ASSERT_TRUE(eventually([&] { return key_mode(settings()); }, in()))
      << describe(settings()) << "\n"
      << shell.scrollback();
  shell.type(std::string(kSentinelKey));  // no Enter: a key at a time again
  EXPECT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand) << shell.scrollback();

  shell.tmux({"send-keys", "-t", "k2", "-H", "1b", "78"});  // ESC x
  ASSERT_TRUE(eventually([&] { return process_state(k2) == 0; }, in())) << shell.scrollback();
  EXPECT_TRUE(k2rig::same_settings(settings(), before))
      << "after:  " << describe(settings()) << "\nbefore: " << describe(before);
  shell.type_line("echo $? > " + d + "/status; stty -g > " + d + "/after");
  EXPECT_EQ(whole_file(d + "/status", in()), "0\n") << shell.scrollback();
  EXPECT_EQ(whole_file(d + "/after", in()), before_g) << shell.scrollback();
  const std::string screen = shell.scrollback();
  EXPECT_NE(screen.find("Program exit"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Port closed"), std::string::npos) << screen;
  EXPECT_EQ(line.read_available(), "");
}

// The wake-ups so far of the program's thread that reads the keys (it names itself "keys"),
// from /proc; other threads (a sanitizer's own among them) wake for reasons of their own.
long wake_ups(pid_t pid) {
  long total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (proc_text(task.path() / "comm") != "keys\n") continue;
    std::istringstream status(proc_text(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// Sent to the background with SIGTTIN ignored (as a script's `trap '' TTIN` leaves it), every
// read of the keyboard is refused at once: the program sleeps until it is continued rather than
// asking again and again, and fg gives it the keys back.
TEST(K2termJobControl, InTheBackgroundWithSigttinIgnoredItSleepsUntilFg) {
  if (!k2rig::tmux_installed()) {
    GTEST_SKIP() << "tmux is not installed; install it to run the background test";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  k2rig::tmux_session shell(dir.path() + "/tmux.sock", "k2");
  ASSERT_TRUE(start_shell(shell));
  const pid_t sh = static_cast<pid_t>(std::atoi(shell.query("#{pane_pid}").c_str()));
  ASSERT_GT(sh, 0);
  const std::string pane_tty = shell.query("#{pane_tty}");
  fd tty(::open(pane_tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(tty) << pane_tty;
  const auto in_key_mode = [&] {
    termios t{};
    ::tcgetattr(tty.get(), &t);
    return key_mode(t);
  };

  serial_line line;
  shell.type_line(std::string("trap '' TTIN; '") + K2TERM_BINARY + "' " + line.path());
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands) << shell.scrollback();
  pid_t k2 = -1;
  ASSERT_TRUE(eventually([&] { return (k2 = child_of(sh)) > 0; }, in()));
  ASSERT_TRUE(eventually(in_key_mode, in())) << shell.scrollback();
  shell.key("C-z");
  ASSERT_TRUE(eventually([&] { return process_state(k2) == 'T'; }, in())) << shell.scrollback();
  shell.type_line("bg");
  ASSERT_TRUE(eventually(
      [&] {
        const char c = process_state(k2);
        return c != 'T' && c != 0;
      },
      in()))
      << shell.scrollback();

  // Asking ten times a second would be twenty wake-ups; a sleeper wakes for the odd report.
  // Both pauses show what does not happen: the first lets the refused read that the move to
  // the background brings (a wake-up or two) pass before the count, the second is the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = wake_ups(k2);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(wake_ups(k2) - before, 5) << "the keyboard thread kept asking from the background";

  shell.type_line("fg");
  ASSERT_TRUE(eventually(in_key_mode, in())) << shell.scrollback();
  shell.type(std::string(kSentinelKey));
  EXPECT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand) << shell.scrollback();
  shell.tmux({"send-keys", "-t", "k2", "-H", "1b", "78"});  // ESC x
  EXPECT_TRUE(eventually([&] { return process_state(k2) == 0; }, in())) << shell.scrollback();
}

}  // namespace
