// CW from the network port's clients end to end: the real k2term with --listen alone on the
// simulated K2, sent Morse by the library's own client and by raw sockets. What the radio
// keyed is read from the simulator's keyer; what crossed the line, in order both ways, from
// its hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cw_rig.h"
#include "hamlib_tool.h"
#include "network_rig.h"

namespace {

using k2rig::in;
using namespace std::chrono_literals;

struct k2term_serving : cw_rig::keying_radio {
  explicit k2term_serving(bool fast) : keying_radio(fast) {
    k2term = k2term_e2e::start_listening(device, port);
  }

  int port = 0;
  std::unique_ptr<k2rig::k2term_process> k2term;
};

// The library's client sends text (b), sets and reads the keyer's speed (KEYSPD) and stops
// the text (the library's stop_morse), with nothing but --listen on k2term's command line.
TEST(NetworkMorse, TheLibrarysClientKeysTheRadiosKeyer) {
  if (!hamlib_test::find_on_path("rigctl")) GTEST_SKIP() << "rigctl is not installed";
  k2term_serving rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in())) << rig.k2term->stderr_text();
  using k2term_e2e::rigctl;
  EXPECT_EQ(rigctl(rig.port, {"l", "currVFO", "KEYSPD"}), "20\n");
  EXPECT_EQ(rigctl(rig.port, {"L", "currVFO", "KEYSPD", "28", "l", "currVFO", "KEYSPD"}), "28\n");
  EXPECT_TRUE(cw_rig::eventually([&] { return rig.radio.state().keyer_wpm == 28; }));

  // The library's client sends the text without a VFO, the rest of its line.
  EXPECT_EQ(rigctl(rig.port, {"b", "CQ TEST DE N0CALL"}), "");
  EXPECT_TRUE(cw_rig::eventually([&] { return rig.keyed() + rig.held() == "CQ TEST DE N0CALL"; }))
      << rig.keyed() << "|" << rig.held();
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) {
        return line.starts_with("CW from 127.0.0.1:") && line.ends_with(": CQ TEST DE N0CALL");
      },
      in()));

  // Its stop_morse, whose short form at its command line is the byte 0xbb, stops the rest.
  EXPECT_EQ(rigctl(rig.port, {"b", std::string(40, 'T')}), "");
  ASSERT_TRUE(cw_rig::eventually([&] { return rig.held().size() > 24; }));
  const std::size_t before = rig.k2term->lines().size();
  EXPECT_EQ(rigctl(rig.port, {"\xbb", "currVFO"}), "");
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) { return line.starts_with("CW stopped"); }, in(), before));
  EXPECT_TRUE(cw_rig::eventually([&] { return rig.held().empty(); }));
}

// The KY texts that reached the radio between two places in the line's log, with a check
// that each came only after the radio answered KY0 to a question, and was at most 24 long.
std::vector<std::string> chunks(const std::vector<std::string>& entries) {
  std::vector<std::string> texts;
  std::string last_room;
  for (const std::string& e : entries) {
    if (e == "<KY0;" || e == "<KY1;") last_room = e;
    if (!e.starts_with(">KY ")) continue;
    EXPECT_EQ(last_room, "<KY0;") << e;
    EXPECT_LE(e.size() - 4, 24U) << e;
    last_room.clear();
    texts.push_back(e.substr(4));
  }
  return texts;
}

// On the paced line: messages pipelined in one write go to the radio in chunks of at most 24
// characters, in order, each message parted from the one before by a word space, nothing lost
// or joined; a stop drops what has not gone to the radio, and the radio's own RX; empties
// what it holds.
TEST(NetworkMorse, MessagesGoInChunksInOrderAndAStopDropsTheRest) {
  k2term_serving rig(/*fast=*/false);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  k2term_e2e::connection client(rig.port);
  ASSERT_EQ(client.ask("L KEYSPD 50"), "RPRT 0\n");
  const std::vector<std::string> messages = {
      "EEE TTT EE TT E T EEEE TTTT EE",  // longer than a chunk
      "TE ET",
      "E++E--E",                         // + and - are Morse characters here, not speed marks
      "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEE",  // a word longer than a chunk
  };
  std::string requests;
  std::string expected;
  for (const std::string& m : messages) {
    requests += "b " + m + "\n";
    expected += (expected.empty() ? "" : " ") + m;
  }
  client.send(requests);
  EXPECT_EQ(client.lines(messages.size()), "RPRT 0\nRPRT 0\nRPRT 0\nRPRT 0\n");
  ASSERT_TRUE(cw_rig::eventually([&] { return rig.keyed() == expected; }, in(60s))) << rig.keyed();
  std::string joined;
  for (const std::string& chunk : chunks(rig.log.entries())) joined += chunk;
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(rig.radio.state().cw.sent_speeds(), std::vector<int>(expected.size(), 50));

  // A long message, stopped while the radio holds part of it and k2term the rest.
  const std::size_t stop_from = rig.log.size();
  ASSERT_EQ(client.ask("b " + std::string(200, 'T')), "RPRT 0\n");
  ASSERT_TRUE(cw_rig::eventually([&] { return rig.held().size() > 24; }));
  const std::size_t lines = rig.k2term->lines().size();
  EXPECT_EQ(client.ask("\\stop_morse"), "RPRT 0\n");
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) {
        return line.starts_with("CW stopped: ") && line.ends_with(" characters not sent");
      },
      in(), lines));
  EXPECT_TRUE(cw_rig::eventually([&] { return rig.held().empty(); }));
  // The next message marks the end of what the stop let through: nothing of the long one
  // after the RX;.
  ASSERT_EQ(client.ask("b K"), "RPRT 0\n");
  ASSERT_TRUE(cw_rig::eventually([&] { return rig.keyed().ends_with("K"); }, in(20s)));
  const std::vector<std::string> entries = rig.log.entries();
  const auto rx =
      std::find(entries.begin() + static_cast<std::ptrdiff_t>(stop_from), entries.end(), ">RX");
  ASSERT_NE(rx, entries.end());
  EXPECT_EQ(chunks(std::vector<std::string>(rx, entries.end())), std::vector<std::string>{"K"});
  const std::string keyed = rig.keyed();
  EXPECT_LT(std::count(keyed.begin(), keyed.end(), 'T'),
            std::count(expected.begin(), expected.end(), 'T') + 200)
      << "the whole of the stopped message was keyed";
}

// A client's speed after a logger's speed marks is the speed the radio keys at and the one it
// reads back, not the marks' offset from it; a client's text the radio refuses is told.
TEST(NetworkMorse, AClientsSpeedAfterALoggersMarksIsTheSpeed) {
  cw_rig::keying_radio rig(/*fast=*/true);
  const int keyer = cw_rig::free_udp_port();
  int port = 0;
  k2rig::process_options options;
  options.args = {"--keyer=127.0.0.1:" + std::to_string(keyer)};
  const auto k2term = k2term_e2e::start_listening(rig.device, port, options);
  ASSERT_TRUE(k2term->wait_for_key_mode(in())) << k2term->stderr_text();
  cw_rig::udp_client logger(keyer);
  // The marks count from the radio's speed, which k2term asks for at start.
  ASSERT_TRUE(cw_rig::eventually([&] {
    const auto log = rig.log.entries();
    return std::find(log.begin(), log.end(), "<KS020;") != log.end();
  }));
  logger.send("++E");
  ASSERT_TRUE(cw_rig::eventually([&] { return rig.keyed() == "E"; })) << rig.keyed();
  EXPECT_TRUE(cw_rig::eventually([&] { return rig.radio.state().keyer_wpm == 24; }));
  k2term_e2e::connection client(port);
  EXPECT_EQ(client.ask("L KEYSPD 30"), "RPRT 0\n");
  EXPECT_TRUE(cw_rig::eventually([&] { return rig.radio.state().keyer_wpm == 30; }))
      << rig.radio.state().keyer_wpm;
  EXPECT_EQ(client.ask("l KEYSPD"), "30\n");

  cw_rig::fill_before_next_text(rig);
  EXPECT_EQ(client.ask("b CQ"), "RPRT 0\n");
  EXPECT_TRUE(k2term->wait_for_line("CW: 2 characters not sent: the radio refused them", in()))
      << k2term->stdout_text();
}

}  // namespace
