// Output that cannot go out at once: a terminal's flow control, a standard output someone set
// non-blocking and a slow reader behind it, and a serial line that takes nothing. No status
// line is lost, the keys stay live and quit is immediate whatever the lines are doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hardening.h"
#include "rig.h"
#include "rig_expect.h"

namespace {

using k2rig::expect_exit;
using k2rig::expect_keyboard_restored;
using k2rig::kQuitKeys;
using k2rig::start_session;

using k2rig::describe;
using k2rig::exit_status;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::process_options;
using k2rig::serial_line;

using k2rig::kSentinelCommand;
using k2rig::kSentinelKey;

bool stalled_line(const std::string& l) {
  return l.starts_with("Serial port stalled");
}

// Key mode is a full-screen program's: Ctrl-S is a key like any other (here one that does
// nothing), never a pause of the terminal that would hold a status line and with it quit.
TEST(K2termFlowControl, CtrlSIsAnIgnoredKeyAndNeverPausesTheTerminal) {
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  EXPECT_FALSE(k2.keyboard_settings().c_iflag & IXON)
      << "key mode leaves IXON on: " << describe(k2.keyboard_settings());

  k2.send_keys("\x13");  // Ctrl-S
  k2.send_keys(kSentinelKey);
  EXPECT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand)
      << "Ctrl-S sent something, or the key after it was lost";
  EXPECT_FALSE(k2.keyboard_output_stopped()) << "Ctrl-S paused the terminal";

  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);
  EXPECT_EQ(line.read_available(), "");
  expect_keyboard_restored(k2);  // IXON included
}

// Another program on the same pipe set it non-blocking, and the reader falls behind: the
// program waits for room and writes every line whole, to the last one.
TEST(K2termNonBlockingOutput, LosesNoStatusLineToASlowReader) {
  constexpr int kReplies = 5000;
  serial_line line;
  process_options o;
  o.args = {line.path()};
  o.stdout_nonblocking = true;
  o.stdout_pipe_size = 4096;  // one page: the pipe is full after about 1300 lines
  k2term_process k2(o);
  start_session(line, k2);
  ASSERT_TRUE(k2.wait_for_line("Port initialized", in())) << k2.stdout_text();
  const std::size_t head = k2.lines().size();

  k2.pause_output(true);
  std::string replies;
  for (int i = 0; i < kReplies; ++i) replies += "MD3;";
  // A thread of its own: a program that waits for the pipe stops reading the line meanwhile.
  std::string radio_error;
  std::thread radio([&] {
    try {
      line.write(replies);
    } catch (const std::exception& e) {
      radio_error = e.what();
    }
  });
  // Full: the program's next write finds no room in the pipe, so what waits in it stops
  // growing while lines still wait for it. (A write that does not fit whole leaves the pipe's
  // one page part empty.) A stop shows only as nothing more coming: 100 ms without growth.
  const auto until = in();
  std::size_t waiting = 0;
  while (k2rig::clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = k2.output_waiting();
    if (now > 0 && now == waiting) break;
    waiting = now;
  }
  EXPECT_GT(waiting, 0u) << "the pipe never filled";
  k2.pause_output(false);
  radio.join();
  EXPECT_EQ(radio_error, "") << "the program stopped reading the line";

  std::size_t next = head;
  int seen = 0;
  for (; seen < kReplies; ++seen) {
    const auto at = k2.wait_for_line("CW", in(), next);
    if (!at) break;
    next = *at + 1;
  }
  EXPECT_EQ(seen, kReplies) << "status lines lost";
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);
  const auto lines = k2.lines();
  ASSERT_EQ(lines.size(), head + kReplies + 1) << "lines lost or extra";
  for (std::size_t i = head; i < head + kReplies; ++i) ASSERT_EQ(lines[i], "CW") << "line " << i;
  EXPECT_EQ(lines.back(), "Program exit");
  EXPECT_TRUE(k2.stdout_text().ends_with("\nProgram exit\n"));
}

// The radio's line takes nothing (its flow stopped): each key's command is dropped with a line
// that says so, the keyboard answers the next key at once, and nothing stale goes out later.
TEST(K2termStalledLine, DropsEachCommandWithALineAndTheKeysStayLive) {
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);
  const std::size_t head = k2.lines().size();

  line.stop_output();
  std::size_t next = head;
  for (int key = 0; key < 5; ++key) {
    SCOPED_TRACE("key " + std::to_string(key + 1));
    k2.send_keys(kSentinelKey);
    const auto at = k2.wait_for_line_matching(stalled_line, in(), next);
    ASSERT_TRUE(at) << k2.stdout_text();
    next = *at + 1;
  }
  line.resume_output();
  // The next key's command is the first thing on the line: the five were dropped, not queued.
  k2.send_keys(kSentinelKey);
  EXPECT_EQ(line.read_exact(kSentinelCommand.size(), in()), kSentinelCommand);
  k2.send_keys(kQuitKeys);
  expect_exit(k2, 0);
  EXPECT_EQ(line.read_available(), "");
  expect_keyboard_restored(k2);
}

// Five keys on a stalled line, then ESC x: the program is gone well before five give-up times
// would have passed, and it ends the usual way.
TEST(K2termStalledLine, QuitIsPromptBehindFiveStalledKeys) {
  serial_line line;
  k2term_process k2({line.path()});
  start_session(line, k2);

  line.stop_output();
  k2.send_keys(std::string(5, kSentinelKey.front()) + std::string(kQuitKeys));
  // The bound of a failure, not a figure: a key that holds the keyboard for its give-up time
  // makes this 15 s, a dropped command takes no time at all.
  const exit_status s = k2.wait_exit(in(std::chrono::seconds(5)));
  EXPECT_TRUE(s.exited && s.code == 0) << describe(s) << "\n" << k2.stdout_text();
  if (s.timed_out()) k2.wait_exit(in(std::chrono::seconds(20)));  // for the checks below
  // Whether each key got its line before the quit is the other test's; here the way out.
  EXPECT_EQ(k2rig::last_line(k2), "Program exit");
  line.resume_output();
  EXPECT_EQ(line.read_available(), "") << "a dropped command went out later";
  expect_keyboard_restored(k2);
}

// Standard output's reader stops reading (a stalled SSH session, a paused pager) while the
// radio keeps reporting: the pipe fills, then the lines waiting for it, and the lines past the
// bound are dropped, but the program goes on reading the radio. Every way out still ends the
// program, the terminal given back, whether the pipe is blocking or not.
struct stuck_output_case {
  const char* name;
  bool nonblocking;
  int sig;  // 0: ESC x
};

class K2termStuckOutput : public testing::TestWithParam<stuck_output_case> {};

TEST_P(K2termStuckOutput, TheRadioIsStillReadAndEveryWayOutEndsTheProgramAtOnce) {
  const stuck_output_case& c = GetParam();
  serial_line line;
  process_options o;
  o.args = {line.path()};
  o.stdout_nonblocking = c.nonblocking;
  o.stdout_pipe_size = 4096;
  k2term_process k2(o);
  start_session(line, k2);
  line.write("FA00007040000;FB00014060120;FR0;");
  ASSERT_TRUE(k2.wait_for_line("Port initialized", in())) << k2.stdout_text();

  k2.pause_output(true);
  // Each report prints the VFO display, 41 bytes: more than the pipe, the program's queue and
  // the text its writer holds take together (about 132 KiB).
  std::string reports;
  for (int i = 0; i < 3600; ++i) reports += "FT0;";
  std::atomic<bool> written{false};
  std::thread radio([&] {
    try {
      line.write(reports);
    } catch (const std::exception&) {
    }
    written = true;
  });
  struct join_at_end {
    std::thread& t;
    ~join_at_end() { t.join(); }
  } join_radio{radio};
  // The program takes every byte the radio sends although its output has nowhere to go: one
  // that waited for the terminal would stop reading, and the radio's write would never end.
  k2rig::eventually([&] { return written && line.queued_for_controller() == 0; }, in());
  EXPECT_TRUE(written) << "the program stopped reading the radio for its output";
  EXPECT_EQ(line.queued_for_controller(), 0u);
  EXPECT_GT(k2.output_waiting(), 0u) << "the output was not stuck";

  if (c.sig == 0) {
    k2.send_keys(kQuitKeys);
  } else {
    k2.kill(c.sig);
  }
  // The bound of a failure, not a figure: a way out stuck behind the terminal never ends. The
  // output stays unread until the program has ended, so nothing but the way out can end it.
  const bool ended = k2.wait_ended(in(std::chrono::seconds(3)));
  EXPECT_TRUE(ended) << "still running with its output stuck";
  if (!ended) k2.kill(SIGKILL);
  k2.pause_output(false);
  const exit_status s = k2.wait_exit(in());
  if (c.sig == 0) {
    EXPECT_TRUE(s.exited && s.code == 0) << describe(s);
  } else {
    EXPECT_TRUE(s.signaled && s.signal == c.sig) << describe(s);
  }
  expect_keyboard_restored(k2);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, K2termStuckOutput,
    testing::Values(stuck_output_case{"QuitOnABlockingPipe", false, 0},
                    stuck_output_case{"QuitOnANonBlockingPipe", true, 0},
                    stuck_output_case{"TermOnABlockingPipe", false, SIGTERM},
                    stuck_output_case{"HangUpOnANonBlockingPipe", true, SIGHUP}),
    [](const testing::TestParamInfo<stuck_output_case>& info) { return info.param.name; });

}  // namespace
