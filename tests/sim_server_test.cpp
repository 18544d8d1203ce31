// The simulator over a real pseudo-terminal, seen from the controller's end of the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rig_wait.h"
#include "sim/controller_end.h"
#include "sim/server.h"

namespace {

using k2sim::controller_end;
using k2sim::server;
using namespace std::chrono_literals;

// Ten commands that call for nine replies: AI2, K22, PC050 and RC stay silent, UP1 is reported as
// FA, FB, FR and FT, and the other five bring one reply each.
constexpr const char* start_sequence = "AI2;K22;PC050;UP1;RC;DS;FW00001;GT;NB;KS;";

TEST(SimServer, FastRoundTrip) {
  server srv({.fast = true});
  srv.start();
  controller_end k2term(srv.slave_path());
  k2term.send("FA;");
  EXPECT_EQ(k2term.read_replies(1), "FA00007040000;");
}

TEST(SimServer, PacedStartSequenceIsAnsweredAndCounted) {
  server srv;
  std::vector<std::string> commands;
  std::vector<std::string> replies;
  // Both hooks go in before start(), so they see the traffic from its first byte.
  srv.on_command([&](std::string_view text) { commands.emplace_back(text); });
  srv.on_reply([&](std::string_view text) { replies.emplace_back(text); });
  srv.start();
  controller_end k2term(srv.slave_path());
  k2term.send(start_sequence);
  const std::string got = k2term.read_replies(9);
  // The hooks fill the two vectors without a lock, so the server is stopped before the test reads
  // them.
  srv.stop();
  // In the DS reply \xb0 is '0' with the top bit set for the decimal point, so the display reads
  // 7040.01. The literal is split there because a hex escape would otherwise swallow the digits 01
  // that follow.
  EXPECT_EQ(got,
            "FA00007040010;FB00007040000;FR0;FT0;DS00704\xb0"
            "01\x80H;FW200010;GT0041;NB01;KS020;");
  const std::vector<std::string> sent_commands{"AI2", "K22",     "PC050", "UP1", "RC",
                                               "DS",  "FW00001", "GT",    "NB",  "KS"};
  EXPECT_EQ(commands, sent_commands);
  ASSERT_EQ(replies.size(), 9U);
  EXPECT_EQ(replies.front(), "FA00007040010;");
  EXPECT_EQ(replies.back(), "KS020;");
  const k2sim::traffic_counters counted = srv.traffic();
  EXPECT_EQ(counted.commands_received, 10U);
  EXPECT_EQ(counted.replies_sent, 9U);
  // Equal byte counts show that the controller got everything the server counted as sent, with
  // nothing echoed or added by the line.
  EXPECT_EQ(counted.bytes_sent, got.size());
}

TEST(SimServer, OperatorTouchesAreReportedUnasked) {
  server srv({.fast = true, .seed = 5, .spin = false});
  srv.start();
  controller_end k2term(srv.slave_path());
  k2term.send("AI2;FA;");
  // AI2 has no reply of its own; the answer to FA proves it was carried out before the knob turns.
  // With spin off, the knob is then the sole source of reports.
  ASSERT_EQ(k2term.read_replies(1), "FA00007040000;");
  srv.operate([](k2sim::radio& k2) { return k2.turn_knob(-1000); });
  EXPECT_EQ(k2term.read_replies(4), "FA00007039000;FB00007040000;FR0;FT0;");
}

TEST(SimServer, SpinningOperatorMakesTrafficWithoutCommands) {
  server srv({.fast = true, .seed = 9, .spin = true});
  controller_end k2term(srv.slave_path());
  // The terminal exists once the server is constructed, so AI2 can wait in the line until start()
  // begins reading it.
  k2term.send("AI2;");
  srv.start();
  const std::string got = k2term.read_replies(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), ';');
}

TEST(SimServer, InjectedBytesArriveUntouchedAndInOrder) {
  server srv({.fast = true});
  srv.start();
  controller_end k2term(srv.slave_path());
  std::string every_byte;
  // The 256 values include ';', NUL, carriage return, newline and the terminal's control
  // characters, so a line that is not fully raw would change or swallow some of them.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  srv.send_raw(every_byte);
  srv.insert_gap(2ms);
  srv.send_with_gaps("FA00007040000;", 1ms);
  srv.send_raw(std::string(1 << 20, 'x'));
  // The answer to FR must queue behind the injected megabyte: 256 + 14 + 1048576 + 4 bytes,
  // 1048850 in all.
  k2term.send("FR;");
  const std::string expected = every_byte + "FA00007040000;" + std::string(1 << 20, 'x') + "FR0;";
  const std::string got = k2term.read_bytes(expected.size());
  ASSERT_EQ(got.size(), expected.size());
  // Comparing with EXPECT_TRUE keeps a failure from printing both megabyte strings.
  EXPECT_TRUE(got == expected);
}

TEST(SimServer, VanishHangsUpTheController) {
  server srv({.fast = true});
  srv.start();
  controller_end k2term(srv.slave_path());
  k2term.send("FA;");
  ASSERT_EQ(k2term.read_replies(1), "FA00007040000;");
  EXPECT_EQ(srv.vanish(false), "");
  EXPECT_TRUE(k2term.wait_hangup());
  EXPECT_EQ(srv.slave_path(), "");
}

TEST(SimServer, VanishFromACommandHookComesBeforeTheAnswer) {
  server srv({.fast = true});
  srv.on_command([&](std::string_view text) {
    // The hook runs before the radio's answer goes out, so the line is gone by the time DS would
    // be answered; the command still counts as received.
    if (text == "DS") srv.vanish(false);
  });
  srv.start();
  controller_end k2term(srv.slave_path());
  k2term.send("FA;DS;");
  const std::string got = k2term.read_replies(2);
  EXPECT_TRUE(k2term.wait_hangup());
  EXPECT_EQ(got.find("DS"), std::string::npos) << got;
  EXPECT_EQ(srv.traffic().commands_received, 2U);
}

class SimServerLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and it
    // holds the real name only after the call succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / "k2sim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SimServerLink, ComesBackBehindTheSameLink) {
  const std::string link = (dir_ / "ttyK2").string();
  server srv({.fast = true});
  srv.create_symlink(link);
  srv.start();
  EXPECT_EQ(std::filesystem::read_symlink(link), srv.slave_path());
  controller_end before(link);
  before.send("AI2;UP;");
  ASSERT_EQ(before.read_replies(4).substr(0, 14), "FA00007040010;");

  // vanish(true) returns the path of the new terminal and repoints the link to it; vanish(false)
  // returns an empty string.
  const std::string fresh = srv.vanish(true);
  EXPECT_TRUE(before.wait_hangup());
  EXPECT_EQ(std::filesystem::read_symlink(link), fresh);
  // The radio kept its state; only the line was new.
  controller_end after(link);
  after.send("FA;");
  EXPECT_EQ(after.read_replies(1), "FA00007040010;");

  srv.vanish(false);
  // symlink_status looks at the link itself, so a link left dangling would still be found here.
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
}

TEST_F(SimServerLink, RefusesToReplaceAFile) {
  const std::string path = (dir_ / "file").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  server srv({.fast = true});
  // The link must not displace something that is already there: the call throws and the regular
  // file survives.
  EXPECT_THROW(srv.create_symlink(path), std::system_error);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// Waits for `done`, checking often; the limit only keeps a broken simulator from hanging the test.
template <typename Done>
bool eventually(Done done) {
  return k2rig::eventually(done, k2rig::in(20s), 1ms);
}

TEST(SimServer, ControllerThatNeverReadsCannotGrowTheQueue) {
  server srv({.fast = true});
  srv.start();
  controller_end k2term(srv.slave_path());
  constexpr std::uint64_t sent = 50'000;
  std::string burst;
  for (std::uint64_t i = 0; i < sent; ++i) burst += "FA;";
  k2term.send(burst);
  // Once all 50,000 commands are in, no further reply can be queued or dropped, so the counters
  // read next are final. The replies come to 700,000 bytes, which nobody has read yet.
  ASSERT_TRUE(eventually([&] { return srv.traffic().commands_received == sent; }));
  const k2sim::traffic_counters counted = srv.traffic();
  EXPECT_GT(counted.replies_dropped, 0U);
  EXPECT_LE(counted.reply_bytes_waiting, server::reply_queue_limit);
  // What does arrive is whole replies, and the radio answers as before once it is read.
  const std::string got = k2term.read_replies(sent - counted.replies_dropped);
  std::string expected;
  for (std::uint64_t i = 0; i < sent - counted.replies_dropped; ++i) expected += "FA00007040000;";
  EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
  k2term.send("ID;");
  EXPECT_EQ(k2term.read_replies(1), "ID017;");
}

// Power off, by PS0 on the line or as an injected fault, leaves the line dead until power returns.
TEST(SimServer, RadioSwitchedOffAnswersNothingUntilSwitchedOn) {
  server srv({.fast = true});
  srv.start();
  controller_end k2term(srv.slave_path());
  for (const bool by_command : {true, false}) {
    SCOPED_TRACE(by_command ? "PS0" : "switch_power(false)");
    // The counter runs on across both rounds, so each round measures from its own starting value.
    const std::uint64_t before = srv.traffic().commands_received;
    if (by_command) {
      k2term.send("PS0;");
    } else {
      srv.switch_power(false);
    }
    k2term.send("ID;FA;PS;PS1;");
    // PS0 itself counts as a command, which makes five; switch_power() sends nothing over the
    // line, which leaves four.
    const std::uint64_t commands = by_command ? 5 : 4;
    // A dead radio gives no reply to wait for, so the command count is the sign that it has taken
    // everything, PS1 included, which does not wake it.
    ASSERT_TRUE(eventually([&] { return srv.traffic().commands_received == before + commands; }));
    EXPECT_FALSE(srv.state().powered);
    srv.switch_power(true);
    k2term.send("PS;");
    // Had any of the earlier commands been answered, that reply would come first; ID would give
    // ID017, for example.
    EXPECT_EQ(k2term.read_replies(1), "PS1;");
  }
}

TEST(SimServer, KeyerSendsTheTextInTime) {
  server srv({.fast = true});
  srv.start();
  controller_end k2term(srv.slave_path());
  k2term.send("KS050;KY TEST;KY;");
  EXPECT_EQ(k2term.read_replies(1), "KY0;");
  // Fifteen dots at 50 WPM: a third of a second, with nothing asked meanwhile.
  EXPECT_TRUE(eventually([&] { return srv.state().cw.sent() == "TEST"; }));
  EXPECT_EQ(srv.state().cw.queued(), "");
}

TEST(SimServer, StopsFromRunOnTheCallersThread) {
  server srv({.fast = true});
  controller_end k2term(srv.slave_path());
  srv.on_command([&](std::string_view text) {
    if (text == "KS") srv.request_stop();
  });
  // The commands are sent first because run() holds this thread until the hook asks it to stop.
  k2term.send("FA;KS;");
  srv.run();
  EXPECT_EQ(srv.traffic().commands_received, 2U);
}

}  // namespace
