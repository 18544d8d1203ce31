// The keyboard's language through key_interpreter::take: which bytes make a key, which make
// one sequence, and what each key asks of the radio, down to the sequences real terminals
// send as their terminfo entries give them.
#include "controller/key_interpreter.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using k2term::key_action;
using k2term::key_effect;
using k2term::key_interpreter;

std::string action_word(const key_effect& e) {
  switch (e.action) {
    case key_action::none:
      return "";
    case key_action::tune_to:
      return "tune:" + std::to_string(e.hz);
    case key_action::rit:
      return "rit";
    case key_action::xit:
      return "xit";
    case key_action::offset_up:
      return "offset+";
    case key_action::offset_down:
      return "offset-";
    case key_action::offset_clear:
      return "offset0";
    case key_action::split:
      return "split";
    case key_action::swap_vfos:
      return "A/B";
    case key_action::copy_vfo:
      return "A=B";
    case key_action::power_up:
      return "power+";
    case key_action::power_down:
      return "power-";
    case key_action::preamp:
      return "preamp";
    case key_action::attenuator:
      return "attenuator";
    case key_action::agc:
      return "agc";
    case key_action::blanker:
      return "blanker";
    case key_action::help:
      return "help";
    case key_action::cw_start:
      return "cw";
    case key_action::cw_end:
      return "cw-end";
    case key_action::cw_text:  // '_' cannot be keyer text, so it stands for the space
      return std::string("cw:") + (e.text == ' ' ? '_' : e.text);
    case key_action::cw_take_back:
      return "takeback";
    case key_action::cw_stop:
      return "cw-stop";
    case key_action::cw_faster:
      return "cw+";
    case key_action::cw_slower:
      return "cw-";
  }
  return "?";
}

// One effect as a short word: its line in quotes, its command, "reverse", "F1", "quit", its
// action, and the typed frequency in brackets when it changed, joined by '+'; nothing for an
// effect that does nothing.
struct word_of {
  const key_interpreter& keys;
  std::string operator()(const key_effect& e) const;
};

std::string word_of::operator()(const key_effect& e) const {
  std::vector<std::string> parts;
  if (!e.line.empty()) parts.push_back("'" + std::string(e.line) + "'");
  if (!e.command.empty()) parts.emplace_back(e.command);
  if (e.reverse_mode) parts.emplace_back("reverse");
  if (e.show_vfos) parts.emplace_back("F1");
  if (e.quit) parts.emplace_back("quit");
  if (e.action != key_action::none) parts.push_back(action_word(e));
  if (e.entry_changed) parts.push_back("[" + std::string(keys.entry()) + "]");
  std::string w;
  for (const std::string& p : parts) w += (w.empty() ? "" : "+") + p;
  return w;
}

// The words of every byte that did something, in order, separated by spaces.
std::string effects(key_interpreter& keys, std::string_view bytes) {
  std::string all;
  for (const char b : bytes) {
    const key_effect e = keys.take(b);
    const std::string w = word_of{keys}(e);
    if (!w.empty()) all += (all.empty() ? "" : " ") + w;
  }
  return all;
}

std::string bytes(int from, int to) {
  std::string s;
  for (int b = from; b <= to; ++b) s += static_cast<char>(b);
  return s;
}

std::string times(int n, std::string_view s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const std::string kUp = "\x1b[A", kDown = "\x1b[B", kRight = "\x1b[C", kLeft = "\x1b[D";

struct key_case {
  const char* name;
  std::string keys;
  std::string effects;  // as effects() writes them
};

void PrintTo(const key_case& c, std::ostream* os) {
  *os << c.name;
}

class KeyInterpreter : public testing::TestWithParam<key_case> {};

// An S-meter key after every case that does not quit shows that no sequence was left open
// to swallow the next key.
TEST_P(KeyInterpreter, GivesEachKeyItsEffect) {
  const key_case& c = GetParam();
  key_interpreter keys;
  if (c.effects.ends_with("quit")) {
    EXPECT_EQ(effects(keys, c.keys), c.effects);
  } else {
    EXPECT_EQ(effects(keys, c.keys + "s"), c.effects + (c.effects.empty() ? "" : " ") + "BG;");
  }
}

const key_case kPlainKeys[] = {
    {"BandUp", "B", "'Band UP'+SW01;"},
    {"BandDown", "b", "'Band DOWN'+SW03;"},
    {"Modes", "lucy", "MD1; MD2; MD3; MD6;"},
    {"Reverse", "r", "reverse"},
    {"SMeter", "s", "BG;"},
    {"FilterCyclesThroughFourFromTheFirst", "fffff",
     "FW00002; FW00003; FW00004; FW00001; FW00002;"},
    {"OtherCapitalsAreIgnored", "ACDEFGHIJKLMNOPQRSTUVWXYZ", ""},
    {"OtherPunctuationIsIgnored", "!\"#$%&'()*,:;@[\\]^_`{|}~", ""},
    {"OtherLettersAreIgnored", "dehjmqtwx", ""},
    {"ControlBytesAreIgnored", bytes(1, 8) + bytes(14, 26) + bytes(28, 31) + "\x7f", ""},
    {"BytesFrom128To255AreIgnored", bytes(128, 255), ""},
    {"WhiteSpaceAndNulAreNoKeys", std::string(" \t\n\v\f\r\0", 7), ""},
};

// The console's own keys: each asks the controller for what it does.
const key_case kConsoleKeys[] = {
    {"RitXitAndTheirOffset", "io><z", "rit xit offset+ offset- offset0"},
    {"SplitAndTheVfoSwitches", "/v=", "split A/B A=B"},
    {"PowerPreampAttenuatorAgcBlanker", "+-pagn", "power+ power- preamp attenuator agc blanker"},
    {"Help", "?", "help"},
    // Whatever the terminal sends for the mouse, ESC [ M and three bytes, is no key, even
    // where the bytes are keys' letters, a space, NUL or 8-bit.
    {"X10MouseClickIsNoKey", "\x1b[M Bu", ""},
    {"X10MouseReleaseThenAKey", "\x1b[M#!!b", "'Band DOWN'+SW03;"},
    {"X10MouseBytesOfAnyValue", std::string("\x1b[M\0\xff\n", 6), ""},
    {"X10MouseThenQuit", "\x1b[Mxxx\x1bx", "quit"},
};

// A digit or a point begins a frequency; Enter tunes to it, anything else ends it unused.
const key_case kTypedFrequency[] = {
    {"KhzFromFiveHundred", "7040.5\n", "[7] [70] [704] [7040] [7040.] [7040.5] tune:7040500+[]"},
    {"MhzBelowThirty", "14.074\r", "[1] [14] [14.] [14.0] [14.07] [14.074] tune:14074000+[]"},
    {"PointFirst", ".5\n", "[.] [.5] tune:500000+[]"},
    {"BackspaceAndDelete",
     "7.1\b04\x7f"
     "4\n",
     "[7] [7.] [7.1] [7.] [7.0] [7.04] [7.0] [7.04] tune:7040000+[]"},
    {"BackspaceToNothingEndsIt", "5\x7f\n", "[5] []"},
    {"OnlyOnePoint", "7..0\n", "[7] [7.] [7.0] tune:7000000+[]"},
    {"BlanksInsideAreNoKeys", "7 0\t4\v0\n", "[7] [70] [704] [7040] tune:7040000+[]"},
    {"AtMostTwelveCharacters", "0000000070405\n",
     "[0] [00] [000] [0000] [00000] [000000] [0000000] [00000000] [000000007] [0000000070] "
     "[00000000704] [000000007040] tune:7040000+[]"},
    {"AnotherKeyEndsItUnusedAndActs", "14b", "[1] [14] 'Band DOWN'+SW03;+[]"},
    {"AnArrowEndsItAndActs", "14\x1b[C", "[1] [14] [] UP1;"},
    {"TheQuitEndsIt", "7\x1bx", "[7] [] quit"},
    {"ThirtyToFiveHundredIsRefused", "350\n",
     "[3] [35] [350] 'Frequency 350 refused: 500 and up is kHz, below 30 is MHz, from 0.5 to "
     "30 MHz'+[]"},
    {"ALonePointIsRefused", ".\n",
     "[.] 'Frequency . refused: 500 and up is kHz, below 30 is MHz, from 0.5 to 30 MHz'+[]"},
    {"EnterWithoutAFrequencyIsNoKey", "\n\r", ""},
};

// In CW typing printable keys are keyer text; Ctrl-D leaves it, so the S-meter key after
// each case is a key again.
const key_case kCwTyping[] = {
    {"TextInUpperCase", "kcq de\x04", "cw cw:C cw:Q cw:_ cw:D cw:E cw-end"},
    {"TheSeedsKeysAreText", "kBbsrfx\x04", "cw cw:B cw:B cw:S cw:R cw:F cw:X cw-end"},
    {"DigitsAreTextNotAFrequency", "k14\n\x04", "cw cw:1 cw:4 cw:_ cw-end"},
    {"EnterPartsWords", "ka\rb\x04", "cw cw:A cw:_ cw:B cw-end"},
    {"PunctuationTheKeyerSends", "k.,?/=+-()@*\x04",
     "cw cw:. cw:, cw:? cw:/ cw:= cw:+ cw:- cw:( cw:) cw:@ cw:+ cw-end"},
    {"OtherPrintablesAreNothing", "k#$%&!;:~\x04", "cw cw-end"},
    {"ControlAndHighBytesAreNothing",
     "k" + bytes(1, 3) + bytes(5, 7) + "\t" + bytes(14, 23) + bytes(25, 26) + bytes(28, 31) +
         bytes(128, 255) + "\x04",
     "cw cw-end"},
    {"BackspaceAndDeleteTakeBack", "kab\x7f\b\x04", "cw cw:A cw:B takeback takeback cw-end"},
    {"CtrlXStops", "k\x18\x04", "cw cw-stop cw-end"},
    {"ArrowsAndF1StillWork", "k" + kRight + kUp + kRight + "\x1bOP\x04", "cw UP1; UP2; F1 cw-end"},
    {"PageUpAndDownChangeTheSpeed", "k\x1b[5~\x1b[6~\x1b[5;2~\x04", "cw cw+ cw- cw-end"},
    {"WhiteSpaceInsideASequenceIsSkipped", "k\x1b\n[ C\x04", "cw UP1; cw-end"},
    {"AMouseReportIsNoText", "k\x1b[M ab\x04", "cw cw-end"},
    {"QuitStillQuits", "kab\x1bx", "cw cw:A cw:B quit"},
    {"AFrequencyBeingTypedEnds", "7k\x04", "[7] cw+[] cw-end"},
};

const key_case kTuning[] = {
    {"RightTunesUpByOneAtStart", kRight, "UP1;"},
    {"LeftTunesDownByOneAtStart", kLeft, "DN1;"},
    {"UpAndDownChangeOnlyTheStep", kUp + kDown, ""},
    {"EachStepTunesByItsSize", kUp + kRight + kUp + kRight + kUp + kRight + kLeft,
     "UP2; UP3; UP4; DN4;"},
    {"StepStopsAtFour", times(5, kUp) + kRight, "UP4;"},
    {"StepIsNotCountedPastFour", times(5, kUp) + kDown + kRight, "UP3;"},
    {"StepStopsAtOne", kDown + kLeft, "DN1;"},
    {"StepIsNotCountedBelowOne", kDown + kDown + kUp + kRight, "UP2;"},
};

const key_case kSequences[] = {
    {"QuitAtOnce", "\x1bx", "quit"},
    {"XAloneDoesNothing", "x", ""},
    {"WhiteSpaceInsideTheQuit", std::string("\x1b \r\0x", 5), "quit"},
    {"WhiteSpaceAndNulInsideAnArrow", std::string("\x1b\n[\0\tC", 6), "UP1;"},
    {"EscAsSecondByteDoesNotQuit", "\x1b\x1bx", ""},
    {"ThirdByteOfAnUnknownSequenceIsNotAKey", "\x1bzbb", "'Band DOWN'+SW03;"},
    {"UnknownF2ThenAKey", "\x1bOQb", "'Band DOWN'+SW03;"},
    {"F1", "\x1bOP", "F1"},
    {"F1LetterNeedsTheO", "\x1b[P", ""},
    {"HighByteAsSecondByte",
     "\x1b\x9b"
     "Cb",
     "'Band DOWN'+SW03;"},
    // The terminals' other forms of F1 and the arrows.
    {"ConsoleF1", "\x1b[[A", "F1"},
    {"RxvtF1", "\x1b[11~", "F1"},
    {"ArrowsInApplicationCursorMode", "\x1bOA\x1bOC\x1bOB\x1bOD", "UP2; DN1;"},
    // Longer sequences are read to their end, and none of their bytes is a key.
    {"ShiftDown", "\x1b[1;2B", ""},
    {"CtrlRight", "\x1b[1;5C", ""},
    {"PageUp", "\x1b[5~", ""},
    {"ShiftF5", "\x1b[15;2~", ""},
    {"MouseClick", "\x1b[<0;12;5M", ""},
    {"ConsoleF2ToF5", "\x1b[[B\x1b[[C\x1b[[D\x1b[[E", ""},
    {"InsertKeyTildeIsPartOfIt", "\x1b[2~", ""},
    {"KeyAfterALongSequenceIsAKey", "\x1b[1;2Bb", "'Band DOWN'+SW03;"},
    {"RxvtF1NeedsExactlyItsDigits", "\x1b[011~\x1b[111~\x1b[1;1~", ""},
    // Parameters longer than any key are read to their end without being kept.
    {"OverlongParameters", "\x1b[" + std::string(10000, '1') + "~b", "'Band DOWN'+SW03;"},
    {"OverlongParametersStartingAsRxvtF1", "\x1b[11" + std::string(100, ';') + "~", ""},
    // A byte that cannot be inside a sequence ends it, and is its last byte, as the third
    // byte of any other sequence is.
    {"EscEndsABrokenSequence", "\x1b[1\x1bx", ""},
    {"LetterEndsASequence", "\x1b[12b", ""},
};

std::string case_name(const testing::TestParamInfo<key_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(PlainKeys, KeyInterpreter, testing::ValuesIn(kPlainKeys), case_name);
INSTANTIATE_TEST_SUITE_P(Tuning, KeyInterpreter, testing::ValuesIn(kTuning), case_name);
INSTANTIATE_TEST_SUITE_P(ConsoleKeys, KeyInterpreter, testing::ValuesIn(kConsoleKeys), case_name);
INSTANTIATE_TEST_SUITE_P(TypedFrequency, KeyInterpreter, testing::ValuesIn(kTypedFrequency),
                         case_name);
INSTANTIATE_TEST_SUITE_P(CwTyping, KeyInterpreter, testing::ValuesIn(kCwTyping), case_name);
INSTANTIATE_TEST_SUITE_P(Sequences, KeyInterpreter, testing::ValuesIn(kSequences), case_name);

TEST(KeyInterpreter, StepAndFilterStayInRange) {
  key_interpreter keys;
  EXPECT_EQ(keys.tuning_step(), 1);
  EXPECT_EQ(keys.filter(), 1);
  const int steps_up[] = {2, 3, 4, 4};
  for (const int step : steps_up) {
    effects(keys, kUp);
    EXPECT_EQ(keys.tuning_step(), step);
  }
  const int steps_down[] = {3, 2, 1, 1};
  for (const int step : steps_down) {
    effects(keys, kDown);
    EXPECT_EQ(keys.tuning_step(), step);
  }
  const int filters[] = {2, 3, 4, 1, 2};
  for (const int filter : filters) {
    effects(keys, "f");
    EXPECT_EQ(keys.filter(), filter);
  }
}

TEST(KeyInterpreter, CwTypingIsOnFromItsKeyUntilCtrlD) {
  key_interpreter keys;
  EXPECT_FALSE(keys.cw_typing());
  effects(keys, "\x04\x18k");
  EXPECT_TRUE(keys.cw_typing());
  effects(keys, "k" + kUp + "\x1b[6~");
  EXPECT_TRUE(keys.cw_typing());
  EXPECT_EQ(keys.tuning_step(), 2);
  effects(keys, "\x04");
  EXPECT_FALSE(keys.cw_typing());
  EXPECT_EQ(effects(keys, "s"), "BG;");
}

TEST(TypedFrequency, KhzFromFiveHundredMhzBelowThirtyTenHzSteps) {
  const struct {
    const char* typed;
    std::int64_t hz;  // 0: refused
    const char* unit;
  } cases[] = {
      {"7040", 7'040'000, "kHz"},
      {"7040.5", 7'040'500, "kHz"},
      {"14074", 14'074'000, "kHz"},
      {"500", 500'000, "kHz"},
      {"30000", 30'000'000, "kHz"},
      {"007040", 7'040'000, "kHz"},
      {"14.074", 14'074'000, "MHz"},
      {"7.04", 7'040'000, "MHz"},
      {"0.5", 500'000, "MHz"},
      {".5", 500'000, "MHz"},
      {"29.99999", 29'999'990, "MHz"},
      {"1.8", 1'800'000, "MHz"},
      {"7.", 7'000'000, "MHz"},
      {"28.074004", 28'074'000, "MHz"},
      {"7040.505", 7'040'510, "kHz"},
      {"7040.504", 7'040'500, "kHz"},
      {"14.0745", 14'074'500, "MHz"},
      {"14.000005", 14'000'010, "MHz"},
      // Refused: between the two units, outside the radio's range, no number at all.
      {"30", 0, ""},
      {"350", 0, ""},
      {"499.99", 0, ""},
      {"0.4", 0, "MHz"},
      {"0", 0, "MHz"},
      {"499", 0, ""},
      {"30000.01", 0, "kHz"},
      {"31000", 0, "kHz"},
      {"999999999999", 0, "kHz"},
      {".", 0, ""},
      {"", 0, ""},
      {"7.0.4", 0, ""},
      {"7a", 0, ""},
      {"0000000000007040", 0, ""},
  };
  for (const auto& c : cases) {
    const std::optional<std::int64_t> hz = k2term::typed_frequency_hz(c.typed);
    if (c.hz == 0) {
      EXPECT_FALSE(hz) << c.typed << " gave " << *hz;
    } else {
      EXPECT_EQ(hz, c.hz) << c.typed;
    }
    EXPECT_EQ(k2term::typed_unit(c.typed), c.unit) << c.typed;
  }
}

TEST(ReverseCommand, OnlyCwAndRttyHaveAReverse) {
  const struct {
    const char* mode;
    const char* command;
  } cases[] = {{"3", "MD7;"}, {"6", "MD9;"}, {"7", ""},  {"9", ""},  {"1", ""},
               {"2", ""},     {"", ""},      {"03", ""}, {"3x", ""}, {"6 ", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(k2term::reverse_command(c.mode), c.command) << "mode '" << c.mode << "'";
  }
}

// ---- The sequences of real terminals --------------------------------------------------

// A key's string from the terminfo database, as `tput -T term cap` prints it; empty when the
// terminal has no such key. A terminal the database does not know fails the test: the
// packages that hold these entries are part of what the tests need.
std::string terminfo(const std::string& term, const std::string& cap) {
  const std::string command = "tput -T '" + term + "' " + cap + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string text;
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  const int status = ::pclose(out);
  // tput exits 1 for a capability the terminal lacks, 3 for an unknown terminal.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
    ADD_FAILURE() << command << " ended with status " << status
                  << ": is tput installed (ncurses-bin) and the entry (ncurses-base)?";
  }
  return text;
}

const char* const kTerminals[] = {"linux", "xterm", "rxvt", "screen", "tmux-256color"};

class TerminalKeys : public testing::TestWithParam<const char*> {};

// Every key of the table in the form this terminal sends it, each acting on its own.
TEST_P(TerminalKeys, F1AndTheArrowsDoTheirWork) {
  const std::string term = GetParam();
  const struct {
    const char* cap;
    const char* effects;
    int step;  // the tuning step after the key
  } script[] = {{"kcuf1", "UP1;", 1}, {"kcuu1", "", 2},     {"kcuf1", "UP2;", 2},
                {"kcud1", "", 1},     {"kcub1", "DN1;", 1}, {"kf1", "F1", 1}};
  key_interpreter keys;
  for (const auto& step : script) {
    const std::string sequence = terminfo(term, step.cap);
    ASSERT_FALSE(sequence.empty()) << term << " has no " << step.cap << " in terminfo";
    EXPECT_EQ(effects(keys, sequence), step.effects) << term << " " << step.cap;
    EXPECT_EQ(keys.tuning_step(), step.step) << term << " " << step.cap;
    EXPECT_EQ(effects(keys, "s"), "BG;") << term << " " << step.cap << " left a sequence open";
  }
}

// The terminal's other keys, modified arrows among them, are no keys of this program.
TEST_P(TerminalKeys, OtherKeysDoNothing) {
  const std::string term = GetParam();
  const char* const caps[] = {"kf2",  "kf3",  "kf4",   "kf5",   "kf6",   "kf10", "kf12",
                              "kf13", "kf25", "kich1", "kdch1", "khome", "kend", "kpp",
                              "knp",  "kri",  "kind",  "kLFT",  "kRIT"};
  int found = 0;
  key_interpreter keys;
  for (const char* cap : caps) {
    const std::string sequence = terminfo(term, cap);
    if (sequence.empty()) continue;  // not every terminal has every key
    ++found;
    EXPECT_EQ(effects(keys, sequence + "s"), "BG;") << term << " " << cap;
  }
  EXPECT_EQ(keys.tuning_step(), 1) << term;
  EXPECT_GE(found, 10) << term << ": terminfo lists almost none of its keys";
}

INSTANTIATE_TEST_SUITE_P(Terminfo, TerminalKeys, testing::ValuesIn(kTerminals),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
