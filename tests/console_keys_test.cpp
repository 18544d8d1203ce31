// The console's own keys on the real k2term and the simulated K2: what each does to the radio,
// and the status line it prints from the radio's answer, or the radio's refusal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cw_rig.h"
#include "rig_expect.h"
#include "tmux_session.h"

namespace {

using cw_rig::eventually;
using k2rig::in;
using namespace std::chrono_literals;

const std::string kRight = "\x1b[C";
const std::string kPageUp = "\x1b[5~", kPageDown = "\x1b[6~";
const std::string kCtrlD = "\x04", kCtrlX = "\x18";

// k2term on the simulated K2, its start-up answered before the first key.
struct console_rig : cw_rig::keying_radio {
  explicit console_rig(bool fast = true, std::vector<std::string> args = {})
      : keying_radio(fast), k2term(options(args, device)) {
    EXPECT_TRUE(k2term.wait_for_key_mode(in())) << k2term.stderr_text();
    EXPECT_TRUE(eventually([&] { return logged("<KS020;"); })) << "the start-up's KS; unanswered";
  }

  // Nothing on standard error: no message, and no sanitizer's report.
  ~console_rig() { EXPECT_EQ(k2term.stderr_text(), ""); }

  static k2rig::process_options options(std::vector<std::string> args, std::string device) {
    k2rig::process_options o;
    o.args = std::move(args);
    o.args.push_back(std::move(device));
    return o;
  }

  bool logged(const std::string& entry) {
    const auto all = log.entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const std::string& e : log.entries()) {
      if (e.front() == '>') out.push_back(e.substr(1));
    }
    return out;
  }

  // Types keys and waits for `line` among what they print.
  bool typed(const std::string& keys, const std::string& line) {
    const std::size_t from = k2term.lines().size();
    k2term.send_keys(keys);
    return k2term.wait_for_line(line, in(), from).has_value();
  }

  void transmitting(bool on) {
    radio.operate([on](k2sim::radio& r) { return r.execute(on ? "TX" : "RX"); });
  }

  std::string output() { return k2term.stdout_text() + k2term.stderr_text(); }

  k2rig::k2term_process k2term;
};

// ---- The start ------------------------------------------------------------------------

// Nothing beyond the seed's start-up goes to the radio until a key asks for it, CW typing's
// sender included: its first question goes with the key that starts CW typing.
TEST(ConsoleKeys, TheStartSendsTheSeedsCommandsAloneUntilAKey) {
  console_rig rig;
  std::this_thread::sleep_for(300ms);  // showing that nothing more comes
  const std::vector<std::string> start = {"AI2", "K22",     "PC050", "UP1", "RC",
                                          "DS",  "FW00001", "GT",    "NB",  "KS"};
  EXPECT_EQ(rig.commands(), start);
  ASSERT_TRUE(rig.typed("k",
                        "CW typing: printable keys go to the radio's keyer; Ctrl-D leaves, "
                        "Ctrl-X stops, Page Up and Down change the speed"))
      << rig.output();
  ASSERT_TRUE(eventually([&] { return rig.logged(">KY"); })) << rig.output();
  const std::vector<std::string> after = rig.commands();
  EXPECT_TRUE(std::equal(start.begin(), start.end(), after.begin()));
  rig.k2term.send_keys(kCtrlD + "\x1bx");
  k2rig::expect_exit(rig.k2term, 0);
}

// ---- Typed frequency ------------------------------------------------------------------

TEST(ConsoleKeys, ATypedFrequencyTunesTheVfoTheArrowsTune) {
  console_rig rig;
  ASSERT_TRUE(rig.typed("14074\n", "14074.00 Khz. VFO A Receive and transmit")) << rig.output();
  EXPECT_EQ(rig.radio.state().vfo_a_hz, 14'074'000);

  // With VFO B in use, the frequency and the arrows go to it.
  ASSERT_TRUE(rig.typed("v", "A/B: VFO B receives and transmits")) << rig.output();
  ASSERT_TRUE(rig.typed("14.0255\r", "14025.50 Khz. VFO B Receive and transmit")) << rig.output();
  EXPECT_EQ(rig.radio.state().vfo_b_hz, 14'025'500);
  ASSERT_TRUE(rig.typed(kRight, "14025.51 Khz. VFO B Receive and transmit")) << rig.output();
  EXPECT_EQ(rig.radio.state().vfo_a_hz, 14'074'000);

  // Outside the radio's range nothing is sent; a radio that refuses is told.
  const std::size_t sent = rig.commands().size();
  ASSERT_TRUE(rig.typed("350\n",
                        "Frequency 350 refused: 500 and up is kHz, below 30 is MHz, from 0.5 "
                        "to 30 MHz"))
      << rig.output();
  rig.transmitting(true);
  ASSERT_TRUE(rig.typed("7.04\n", "Frequency 7040.00 kHz: refused by the radio")) << rig.output();
  rig.transmitting(false);
  const std::vector<std::string> commands = rig.commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(sent), commands.end()),
            (std::vector<std::string>{"FB00007040000", "LK"}));
  EXPECT_EQ(rig.radio.state().vfo_b_hz, 14'025'510);
}

// ---- RIT and XIT ----------------------------------------------------------------------

TEST(ConsoleKeys, RitAndXitShowTheRadiosOwnOffset) {
  console_rig rig;
  ASSERT_TRUE(rig.typed("i", "RIT on, XIT off, offset 0 Hz")) << rig.output();
  ASSERT_TRUE(rig.typed(">>", "RIT on, XIT off, offset +20 Hz")) << rig.output();
  ASSERT_TRUE(rig.typed("<", "RIT on, XIT off, offset +10 Hz")) << rig.output();
  ASSERT_TRUE(rig.typed("o", "RIT on, XIT on, offset +10 Hz")) << rig.output();
  EXPECT_TRUE(rig.radio.state().rit_on && rig.radio.state().xit_on);
  EXPECT_EQ(rig.radio.state().rit_offset_hz, 10);
  ASSERT_TRUE(rig.typed("<<<", "RIT on, XIT on, offset -20 Hz")) << rig.output();
  ASSERT_TRUE(rig.typed("z", "RIT on, XIT on, offset 0 Hz")) << rig.output();
  ASSERT_TRUE(rig.typed("i", "RIT off, XIT on, offset 0 Hz")) << rig.output();
  rig.transmitting(true);
  ASSERT_TRUE(rig.typed("o", "XIT off: refused by the radio")) << rig.output();
  rig.transmitting(false);
  EXPECT_TRUE(rig.radio.state().xit_on);
}

// ---- Split and the VFOs ---------------------------------------------------------------

TEST(ConsoleKeys, SplitAndTheVfoSwitchesShowTheRolesReported) {
  console_rig rig;
  ASSERT_TRUE(rig.typed("/", "Split on: VFO A receives, VFO B transmits")) << rig.output();
  EXPECT_EQ(rig.radio.state().receive_vfo, 0);
  EXPECT_EQ(rig.radio.state().transmit_vfo, 1);
  const std::vector<std::string> lines = rig.k2term.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "7040.00 Khz. VFO B Transmit "), lines.end());

  ASSERT_TRUE(rig.typed("v", "A/B: VFO B receives, VFO A transmits")) << rig.output();
  ASSERT_TRUE(rig.typed("/", "Split off: VFO B receives and transmits")) << rig.output();
  ASSERT_TRUE(rig.typed("v", "A/B: VFO A receives and transmits")) << rig.output();

  ASSERT_TRUE(rig.typed("14074\n", "14074.00 Khz. VFO A Receive and transmit")) << rig.output();
  ASSERT_TRUE(rig.typed("=", "A=B: VFO A and VFO B at 14074.00 kHz")) << rig.output();
  EXPECT_EQ(rig.radio.state().vfo_b_hz, 14'074'000);
}

// ---- Power and the receiver's switches --------------------------------------------------

TEST(ConsoleKeys, PowerAndTheReceiversSwitchesFromTheRadiosAnswers) {
  console_rig rig;
  // The start-up set the power, but the radio never said it: the first press asks.
  ASSERT_TRUE(rig.typed("+", "Power 5.0 W")) << rig.output();
  EXPECT_EQ(rig.radio.state().power, 50);
  ASSERT_TRUE(rig.typed("+", "Power 6.0 W")) << rig.output();
  ASSERT_TRUE(rig.typed("--", "Power 4.0 W")) << rig.output();
  // Past the top the radio clamps, and says so in its answer.
  ASSERT_TRUE(rig.typed(std::string(12, '+'), "Power 15.0 W")) << rig.output();
  ASSERT_TRUE(rig.typed("+", "Power 15.0 W")) << rig.output();
  EXPECT_EQ(rig.radio.state().power, 150);

  ASSERT_TRUE(rig.typed("p", "Preamp on")) << rig.output();
  EXPECT_TRUE(rig.radio.state().preamp);
  ASSERT_TRUE(rig.typed("p", "Preamp off")) << rig.output();
  ASSERT_TRUE(rig.typed("a", "Attenuator on")) << rig.output();
  EXPECT_TRUE(rig.radio.state().attenuator);
  ASSERT_TRUE(rig.typed("g", "AGC fast")) << rig.output();
  EXPECT_EQ(rig.radio.state().agc, 2);
  ASSERT_TRUE(rig.typed("g", "AGC slow")) << rig.output();
  ASSERT_TRUE(rig.typed("n", "Noise blanker mode 1")) << rig.output();
  ASSERT_TRUE(rig.typed("n", "Noise blanker mode 2")) << rig.output();
  ASSERT_TRUE(rig.typed("n", "Noise blanker off")) << rig.output();

  // Transmitting, the radio refuses the switches but takes the power.
  rig.transmitting(true);
  ASSERT_TRUE(rig.typed("p", "Preamp on: refused by the radio")) << rig.output();
  ASSERT_TRUE(rig.typed("-", "Power 14.0 W")) << rig.output();
  rig.transmitting(false);
  EXPECT_FALSE(rig.radio.state().preamp);
}

// ---- Help -----------------------------------------------------------------------------

TEST(ConsoleKeys, HelpShowsTheKeysAndTheRadioAsLastReported) {
  console_rig rig;
  ASSERT_TRUE(rig.typed("i", "RIT on, XIT off, offset 0 Hz")) << rig.output();
  ASSERT_TRUE(rig.typed("+", "Power 5.0 W")) << rig.output();
  ASSERT_TRUE(rig.typed("/", "Split on: VFO A receives, VFO B transmits")) << rig.output();
  const std::size_t from = rig.k2term.lines().size();
  ASSERT_TRUE(rig.typed("?", "  Keyer speed 20 WPM")) << rig.output();
  const std::vector<std::string> all = rig.k2term.lines();
  const std::vector<std::string> shown(all.begin() + static_cast<long>(from), all.end());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "Keys:");
  for (const char* line :
       {"  ?             show these keys and the radio's state as last reported",
        "The radio as last reported:",
        "  VFO A 7040.01 kHz, VFO B 7040.00 kHz, VFO A receives, VFO B transmits",
        "  Mode not reported, filter 2000 Hz, tuning step 1 (10 Hz)",
        "  RIT on, XIT off, offset 0 Hz", "  Split on",
        "  Power 5.0 W, preamp not reported, attenuator not reported",
        "  AGC slow, noise blanker off"}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line;
  }
}

// ---- CW typing ------------------------------------------------------------------------

TEST(ConsoleKeys, CwTypingKeysTheRadioAtTheSpeedItSets) {
  console_rig rig;
  ASSERT_TRUE(rig.typed("k",
                        "CW typing: printable keys go to the radio's keyer; Ctrl-D leaves, "
                        "Ctrl-X stops, Page Up and Down change the speed"))
      << rig.output();
  rig.k2term.send_keys("cq test");
  ASSERT_TRUE(eventually([&] { return rig.keyed() + rig.held() == "CQ TEST"; }))
      << rig.keyed() << "|" << rig.held();
  ASSERT_TRUE(rig.k2term.wait_for_line("CW from keyboard: C", in())) << rig.output();

  ASSERT_TRUE(rig.typed(kPageUp, "CW speed 22 WPM")) << rig.output();
  ASSERT_TRUE(eventually([&] { return rig.radio.state().keyer_wpm == 22; }));
  ASSERT_TRUE(rig.typed(kPageDown + kPageDown, "CW speed 18 WPM")) << rig.output();
  ASSERT_TRUE(eventually([&] { return rig.radio.state().keyer_wpm == 18; }));

  // The arrows still tune; Ctrl-X stops what goes out, and the radio with it.
  ASSERT_TRUE(rig.typed(kRight, "7040.02 Khz. VFO A Receive and transmit")) << rig.output();
  rig.k2term.send_keys(" paris paris paris");
  ASSERT_TRUE(eventually([&] { return !rig.held().empty(); }));
  const std::size_t from = rig.k2term.lines().size();
  rig.k2term.send_keys(kCtrlX);
  ASSERT_TRUE(rig.k2term.wait_for_line_matching(
      [](const std::string& line) { return line.starts_with("CW stopped"); }, in(), from))
      << rig.output();
  ASSERT_TRUE(eventually([&] { return rig.held().empty(); }));
  EXPECT_TRUE(rig.logged(">RX"));

  // Ctrl-D leaves: the letters are keys again.
  ASSERT_TRUE(rig.typed(kCtrlD, "CW typing ended")) << rig.output();
  rig.k2term.send_keys("s");
  ASSERT_TRUE(eventually([&] { return rig.logged(">BG"); }));
  rig.k2term.send_keys("\x1bx");
  k2rig::expect_exit(rig.k2term, 0);
}

// What waits in k2term, not yet handed to the radio, is what Backspace takes back.
TEST(ConsoleKeys, BackspaceTakesBackWhatHasNotGoneToTheRadio) {
  console_rig rig(/*fast=*/false);
  ASSERT_TRUE(rig.typed("k",
                        "CW typing: printable keys go to the radio's keyer; Ctrl-D leaves, "
                        "Ctrl-X stops, Page Up and Down change the speed"))
      << rig.output();
  ASSERT_TRUE(eventually([&] { return rig.logged("<KY0;"); })) << "the sender's first question";
  // One write: the first E goes at once, the rest waits for the radio's answer to it.
  rig.k2term.send_keys(std::string(30, 'e') + "ttt\x7f\x7f\b");
  ASSERT_TRUE(eventually([&] { return (rig.keyed() + rig.held()).size() >= 30; }));
  std::this_thread::sleep_for(300ms);  // showing that the T's never come
  EXPECT_EQ(rig.keyed() + rig.held(), std::string(30, 'E'));
  for (const std::string& c : rig.commands()) {
    if (c.starts_with("KY ")) {
      EXPECT_EQ(c.find('T'), std::string::npos) << c;
    }
  }
}

// Text typed while the radio reports another mode is told, word by word, and not sent.
TEST(ConsoleKeys, CwTypedInAnotherModeIsToldAndNotSent) {
  console_rig rig;
  ASSERT_TRUE(rig.typed("u", "USB")) << rig.output();
  ASSERT_TRUE(rig.typed("k",
                        "CW typing: printable keys go to the radio's keyer; Ctrl-D leaves, "
                        "Ctrl-X stops, Page Up and Down change the speed"))
      << rig.output();
  ASSERT_TRUE(rig.typed("cq de", "CW typed while the radio is in USB: CQ (not sent)"))
      << rig.output();
  ASSERT_TRUE(rig.typed(kCtrlD, "CW typed while the radio is in USB: DE (not sent)"))
      << rig.output();
  ASSERT_TRUE(rig.k2term.wait_for_line("CW typing ended", in())) << rig.output();
  for (const std::string& c : rig.commands()) EXPECT_FALSE(c.starts_with("KY ")) << c;
  EXPECT_EQ(rig.keyed() + rig.held(), "");
}

// ---- The prompt on a real terminal ----------------------------------------------------

// The last non-empty line of a pane.
std::string last_line(const std::string& screen) {
  std::string last;
  std::size_t start = 0;
  while (start < screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    std::string line = screen.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) last = line;
    start = end + 1;
  }
  return last;
}

// What is typed stays readable on the last line while the radio's reports arrive above it.
TEST(ConsoleKeys, WhatIsTypedStaysOnTheLastLineWhileReportsArrive) {
  if (!k2rig::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
  cw_rig::keying_radio rig(/*fast=*/true);
  char dir[] = "/tmp/k2prompt-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  {
    k2rig::tmux_session pane(std::string(dir) + "/tmux.sock", "k2");
    ASSERT_TRUE(
        pane.start(100, 30, std::string("exec '") + K2TERM_BINARY + "' " + rig.device));
    const auto shows = [&](const std::string& line) {
      return eventually([&] { return last_line(pane.screen()) == line; });
    };
    ASSERT_TRUE(eventually([&] {
      return pane.screen().find("Port initialized") != std::string::npos;
    })) << pane.screen();
    ASSERT_TRUE(eventually([&] {
      const auto e = rig.log.entries();
      return std::find(e.begin(), e.end(), "<KS020;") != e.end();
    }));
    pane.type("1407");
    ASSERT_TRUE(shows("Frequency for VFO A: 1407 kHz")) << pane.screen();
    rig.radio.operate(
        [](k2sim::radio& r) { return r.front_panel_mode(k2sim::operating_mode::usb); });
    ASSERT_TRUE(eventually([&] { return pane.screen().find("\nUSB\n") != std::string::npos; }))
        << pane.screen();
    EXPECT_TRUE(shows("Frequency for VFO A: 1407 kHz")) << pane.screen();
    pane.type("4");
    pane.key("Enter");
    // The band changes, so the filter line follows the VFO display.
    ASSERT_TRUE(shows("2700 Hz filter")) << pane.screen();
    EXPECT_NE(pane.screen().find("\n14074.00 Khz. VFO A Receive and transmit\n"),
              std::string::npos);
    EXPECT_EQ(pane.screen().find("Frequency for"), std::string::npos) << pane.screen();

    pane.type("c");
    ASSERT_TRUE(eventually([&] { return pane.screen().find("\nCW\n") != std::string::npos; }));
    pane.type("kcq");
    ASSERT_TRUE(shows("CW 20 WPM> CQ")) << pane.screen();
    pane.key("C-d");
    ASSERT_TRUE(shows("CW typing ended")) << pane.screen();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
