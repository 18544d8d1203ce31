// The contest logger itself: tlf 1.4.1 in a private tmux, set up as an operator sets it up,
// with its keyer (NETKEYER) at k2term's keyer port and its rig at k2term's network port, on
// the simulated K2. Its F1 sends the CQ message and PgUp raises the speed; what the radio
// keyed, and its speed, are read from the simulator.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cw_rig.h"
#include "hamlib_tool.h"
#include "tmux_session.h"

namespace {

using cw_rig::eventually;
using k2rig::in;
using namespace std::chrono_literals;

std::filesystem::path scratch_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "k2term-tlf-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

TEST(KeyerWithTlf, F1SendsTheCqMessageThroughTheRadiosKeyerAndPgUpItsSpeed) {
  for (const char* program : {"tlf", "tmux"}) {
    if (!hamlib_test::find_on_path(program)) {
      GTEST_SKIP() << program << " is not installed (Debian packages tlf and tmux)";
    }
  }
  k2sim::server radio({.fast = true});
  cw_rig::line_log line(radio);
  radio.start();
  // Both ports were free a moment ago; k2term ends with status 3 if another test's server has
  // taken one since, and then starts again on new ones.
  int rig_port = 0;
  int keyer_port = 0;
  std::unique_ptr<k2rig::k2term_process> k2term;
  for (int attempt = 0; attempt < 5; ++attempt) {
    rig_port = hamlib_test::free_loopback_port();
    k2term = cw_rig::start_keying(radio.slave_path(), keyer_port,
                                  {"--listen=127.0.0.1:" + std::to_string(rig_port)});
    if (k2term->wait_for_line("Port initialized", in())) break;
  }
  ASSERT_TRUE(k2term->wait_for_key_mode(in())) << k2term->stderr_text();

  // The operator's set-up: the keyer and the rig in logcfg.dat, the messages in a rules file
  // of its own (with CONTEST=qso the rules override logcfg.dat).
  const std::filesystem::path home = scratch_directory();
  ASSERT_FALSE(home.empty());
  std::filesystem::create_directory(home / "rules");
  std::ofstream(home / "logcfg.dat") << "RULES=k2term\n"
                                        "CALL=N0CALL\n"
                                        "NETKEYER\n"
                                        "NETKEYERHOST=127.0.0.1\n"
                                        "NETKEYERPORT="
                                     << keyer_port
                                     << "\n"
                                        "CWSPEED=40\n"
                                        "RADIO_CONTROL\n"
                                        "RIGMODEL=2\n"
                                        "RIGPORT=127.0.0.1:"
                                     << rig_port << "\n";
  std::ofstream(home / "rules" / "k2term") << "CONTEST=qso\n"
                                              "LOGFILE=k2term.log\n"
                                              "F1=CQ TEST DE % %\n"
                                              "F3=@ ++5NN--#\n"
                                              "F6=%\n";

  k2rig::tmux_session tmux((home / "tmux.sock").string(), "tlf");
  ASSERT_TRUE(
      tmux.start(120, 40, "cd " + home.string() + " && HOME=" + home.string() + " exec tlf"));
  // Its start: a reset, then its speed, which reaches the radio as KS.
  ASSERT_TRUE(eventually([&] { return radio.state().keyer_wpm == 40; }, in(30s))) << tmux.screen();
  std::string screen;
  ASSERT_TRUE(eventually(
      [&] {
        screen = tmux.screen();
        return screen.find("Press any key") != std::string::npos ||
               screen.find("== qso ==") != std::string::npos;
      },
      in(30s)))
      << screen;
  if (screen.find("Press any key") != std::string::npos) tmux.key("Enter");
  ASSERT_TRUE(eventually([&] { return tmux.screen().find("== qso ==") != std::string::npos; }))
      << tmux.screen();
  // It follows the radio through k2term's network port.
  EXPECT_TRUE(eventually([&] { return tmux.screen().find("7040.0") != std::string::npos; }))
      << tmux.screen();

  tmux.key("F1");
  const std::string cq = "CQ TEST DE N0CALL N0CALL";
  ASSERT_TRUE(eventually(
      [&] {
        const auto state = radio.state();
        return (state.cw.sent() + state.cw.queued()).find(cq) != std::string::npos;
      },
      in(30s)))
      << radio.state().cw.sent() << "|" << radio.state().cw.queued();
  EXPECT_TRUE(k2term->wait_for_line_matching(
      [&](const std::string& l) { return l.starts_with("CW from 127.0.0.1:") && l.ends_with(cq); },
      in()));

  tmux.key("PPage");
  ASSERT_TRUE(eventually([&] { return radio.state().keyer_wpm == 42; })) << tmux.screen();
  const auto entries = line.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), ">KS042"), entries.end());
  tmux.key("NPage");
  ASSERT_TRUE(eventually([&] { return radio.state().keyer_wpm == 40; }));

  // The exchange: the report faster, each part at its own speed.
  for (const char* key : {"D", "L", "1", "A", "B", "C", "F3"}) tmux.key(key);
  ASSERT_TRUE(
      eventually([&] { return radio.state().cw.sent().ends_with("DL1ABC 5NN001"); }, in(60s)))
      << radio.state().cw.sent();
  const auto state = radio.state();
  const std::vector<int> speeds(state.cw.sent_speeds().end() - 13, state.cw.sent_speeds().end());
  EXPECT_EQ(speeds, (std::vector<int>{40, 40, 40, 40, 40, 40, 40, 44, 44, 44, 40, 40, 40}));

  tmux.type_line(":exit");
  std::filesystem::remove_all(home);
}

}  // namespace
