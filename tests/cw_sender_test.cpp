// The one sender of CW text against a radio that keys: the simulated K2's keyer buffer behind
// the rig_link seam, on the real clock or stopped, so each test sees what reached the radio,
// when the radio had room for it, and at what speed each character went out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cw/morse_sender.h"
#include "fake_keyer_rig.h"
#include "rig_wait.h"

namespace {

using namespace std::chrono_literals;
using k2term::morse_sender;
using k2term::read_morse_text;
using k2term::speed_marks;
using clock_type = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& done, clock_type::duration limit = 10s) {
  return k2rig::eventually(done, k2rig::in(limit));
}

// The operator's screen.
class screen {
 public:
  morse_sender::status_line printer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct sender_on_fake {
  // answers_held: the radio answers no question from the start.
  explicit sender_on_fake(int wpm = 40, bool answers_held = false)
      : radio(wpm), sender(radio, shown.printer()) {
    radio.hold_answers(answers_held);
    EXPECT_EQ(sender.start(), "");
  }
  std::size_t send(const std::string& text, std::function<void()> done = {}) {
    return sender.send(read_morse_text(text, speed_marks::on), "127.0.0.1:5000", std::move(done));
  }
  // Waits until the radio has been sent nothing for a while: the sender is idle. For the tests
  // that show something is not sent, which shows only as nothing arriving (three looks 100 ms
  // apart with no new write); a sender that never goes quiet fails at the deadline.
  void wait_quiet() {
    const auto until = clock_type::now() + 10s;
    std::size_t before = radio.writes().size();
    for (int settled = 0; settled < 3;) {
      if (clock_type::now() > until) {
        ADD_FAILURE() << "the sender never stopped writing to the radio";
        return;
      }
      std::this_thread::sleep_for(100ms);
      const std::size_t now = radio.writes().size();
      settled = now == before ? settled + 1 : 0;
      before = now;
    }
  }

  fake_keyer_rig radio;
  screen shown;
  morse_sender sender;
};

std::vector<std::string> texts_in(const std::vector<std::string>& commands) {
  std::vector<std::string> texts;
  for (const std::string& c : commands) {
    if (c.starts_with("KY ")) texts.push_back(c.substr(3));
  }
  return texts;
}

// A text longer than the radio's buffer goes in chunks of at most 24 characters, in order,
// each after a "KY;" answered KY0, never while the radio says it is full, with every space.
TEST(MorseSender, LongTextGoesInChunksEachOnlyWhenTheRadioHasRoom) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  std::string text;
  for (int word = 0; word < 12; ++word) text += std::string(1 + word % 5, 'E') + " ";
  text += std::string(30, 'T');  // a word longer than a chunk is split
  ASSERT_EQ(rig.send(text), text.size());
  // Two chunks fill the 48-character buffer; the rest waits while the radio says KY1.
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() > 24; }));
  rig.wait_quiet();
  EXPECT_LE(rig.radio.held().size(), 48U);
  EXPECT_EQ(rig.radio.refused_text(), 0);
  rig.radio.freeze(false);
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed() == text; }, 30s)) << rig.radio.keyed();

  EXPECT_EQ(rig.radio.refused_text(), 0) << "text sent while the buffer was full";
  std::string joined;
  const std::vector<std::string> commands = rig.radio.commands();
  for (const std::string& chunk : texts_in(commands)) {
    EXPECT_LE(chunk.size(), 24U) << chunk;
    EXPECT_NE(chunk.front(), ' ') << "'" << chunk << "'";
    joined += chunk;
  }
  EXPECT_EQ(joined, text);
  // Each chunk follows a question of its own.
  bool asked = false;
  for (const std::string& c : commands) {
    if (c == "KY") asked = true;
    if (!c.starts_with("KY ")) continue;
    EXPECT_TRUE(asked) << c;
    asked = false;
  }
}

// The text before a speed mark is sent at the old speed, every character of it: the KS goes
// once it has been keyed, and the text after the mark at the new speed.
TEST(MorseSender, SpeedMarksChangeTheSpeedOnlyOnceTheTextBeforeThemIsSent) {
  sender_on_fake rig(40);
  bool done = false;
  std::mutex mutex;
  rig.send("EE ++EE--E\n", [&] {
    std::lock_guard lock(mutex);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed() == "EE EEE"; }));
  EXPECT_EQ(rig.radio.keyed_speeds(), (std::vector<int>{40, 40, 40, 44, 44, 40}));
  EXPECT_EQ(rig.radio.early_speed_changes(), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return done;
  }));
  // Done, it sends nothing more: no question while there is nothing to send.
  const std::size_t writes = rig.radio.writes().size();
  rig.wait_quiet();
  EXPECT_EQ(rig.radio.writes().size(), writes);
  EXPECT_EQ(rig.shown.lines(), std::vector<std::string>{"CW from 127.0.0.1:5000: EE EEE"});
}

// A radio that reports the speed it is set to: the marks are added to its own speed once,
// not again to each report of the speed they made.
TEST(MorseSender, SpeedMarksAreNotAddedAgainToAReportOfTheirOwnSpeed) {
  sender_on_fake rig(40);
  rig.radio.report_speed_sets(true);
  rig.send("E ++E");
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed() == "E E"; }));
  rig.wait_quiet();
  EXPECT_EQ(rig.radio.speed(), 44);
  EXPECT_EQ(rig.radio.keyed_speeds(), (std::vector<int>{40, 40, 44}));
}

// A speed set from outside the text acts at once, on the text the radio holds too; a reset
// goes back to the radio's speed at start.
TEST(MorseSender, ASpeedSetActsAtOnceAndAResetGoesBackToTheStartSpeed) {
  sender_on_fake rig(40);
  rig.radio.freeze(true);
  rig.send("EEEE");
  ASSERT_TRUE(eventually([&] { return rig.radio.held() == "EEEE"; }));
  rig.sender.set_speed(60);
  ASSERT_TRUE(eventually([&] { return rig.radio.speed() == 50; })) << "clamped to 50";
  EXPECT_EQ(rig.sender.speed(), 50);
  rig.sender.reset_speed();
  ASSERT_TRUE(eventually([&] { return rig.radio.speed() == 40; }));
  EXPECT_EQ(rig.radio.held(), "EEEE");
  rig.sender.set_speed(3);
  ASSERT_TRUE(eventually([&] { return rig.radio.speed() == 9; }));
}

// One question of its own waits on the radio at a time, however long the radio takes.
TEST(MorseSender, AtMostOneQuestionWaitsOnTheRadio) {
  sender_on_fake rig(50);
  rig.radio.hold_answers(true);
  rig.send(std::string(60, 'E'));
  // The question at start may have been answered before the hold; the next one is not.
  ASSERT_TRUE(eventually([&] { return rig.radio.most_unanswered() == 1; }));
  const std::vector<std::string> asked = rig.radio.commands();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.radio.commands(), asked) << "more went to the radio while a question waited";
  EXPECT_EQ(asked.back(), "KY");
  rig.radio.hold_answers(false);
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed().size() == 60; }, 20s));
  EXPECT_EQ(rig.radio.most_unanswered(), 1);
}

// Abort drops what has not gone to the radio and stops what the radio holds; with nothing
// sent it does nothing at all.
TEST(MorseSender, AbortDropsTheRestAndStopsTheRadio) {
  sender_on_fake rig(50);
  EXPECT_FALSE(rig.sender.abort());
  EXPECT_TRUE(rig.shown.lines().empty());

  rig.radio.freeze(true);
  std::atomic<int> done{0};
  rig.send(std::string(80, 'E'), [&] { ++done; });
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() == 48; }));
  EXPECT_TRUE(rig.sender.abort());
  const std::vector<std::string> stopped = rig.radio.commands();
  EXPECT_EQ(stopped.back(), "RX");
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "RX"), 1);
  EXPECT_EQ(rig.radio.held(), "");
  EXPECT_EQ(done, 1);
  const std::vector<std::string> lines = rig.shown.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CW stopped: 32 characters not sent");
  rig.wait_quiet();
  EXPECT_TRUE(texts_in(rig.radio.commands()).size() == 2);
  // A second abort, as loggers send, finds nothing more to stop.
  EXPECT_FALSE(rig.sender.abort());
}

// Text past the bound is not sent, and the operator is told once.
TEST(MorseSender, TextPastTheBoundIsDroppedAndSaidOnce) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  EXPECT_EQ(rig.send(std::string(2000, 'E')), morse_sender::max_waiting);
  // Once the radio is full nothing more leaves: what is free again is what it took.
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() == 48; }));
  rig.wait_quiet();
  EXPECT_EQ(rig.send(std::string(100, 'E')), 48U);
  EXPECT_EQ(rig.send("TTT"), 0U);
  const std::vector<std::string> lines = rig.shown.lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "CW: text dropped: more than 1024 characters waiting"),
      1);
  // Nor can calls waiting for dropped text pile up: past the bound they are made at once.
  std::atomic<int> told{0};
  for (std::size_t n = 0; n < 2 * morse_sender::max_pieces; ++n) rig.send("T", [&] { ++told; });
  EXPECT_GE(told, static_cast<int>(morse_sender::max_pieces));
  rig.sender.stop();  // the rest are made here, while `told` is still there
}

// A lost line drops what waits, once told; text from before the loss never goes out later.
TEST(MorseSender, ALostLineDropsTheTextAndSaysSoOnce) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  rig.send(std::string(80, 'E'));
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() == 48; }));
  rig.radio.set_line_up(false);
  const std::size_t writes = rig.radio.writes().size();
  rig.send("TEST");
  ASSERT_TRUE(eventually([&] { return rig.shown.lines().size() == 2; }));
  // The 32 characters that waited, and the text that came before the sender looked.
  const std::string told = rig.shown.lines().back();
  EXPECT_TRUE(told == "CW: 32 characters not sent: the radio's line is lost" ||
              told == "CW: 36 characters not sent: the radio's line is lost")
      << told;
  for (int i = 0; i < 5; ++i) rig.send("TEST");
  rig.wait_quiet();
  EXPECT_EQ(rig.shown.lines().size(), 2U);
  EXPECT_EQ(rig.radio.writes().size(), writes);

  // Back on a radio switched off and on meanwhile: the logger's speed goes again first.
  rig.sender.set_speed(30);
  rig.radio.come_back(20);
  rig.radio.set_line_up(true);
  rig.radio.freeze(false);
  rig.send("E");
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed().ends_with("E"); }));
  const std::vector<std::string> commands = rig.radio.commands();
  const auto text = std::find(commands.rbegin(), commands.rend(), "KY E");
  const auto speed = std::find(commands.rbegin(), commands.rend(), "KS030");
  EXPECT_TRUE(speed > text) << "KS030 before the text";
}

// One status line when a message starts, none for text that follows it on the same line.
TEST(MorseSender, OneStatusLineForEachMessage) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  rig.send("CQ DE");
  rig.send(" ");
  rig.send("N0CALL\n");
  rig.send("qrz?");
  rig.wait_quiet();
  EXPECT_EQ(rig.shown.lines(), (std::vector<std::string>{"CW from 127.0.0.1:5000: CQ DE",
                                                         "CW from 127.0.0.1:5000: QRZ?"}));
  // The message after a line end is parted from it by a word space.
  EXPECT_EQ(rig.radio.held(), "CQ DE N0CALL QRZ?");
}

// A radio that takes text but never answers: the text is dropped after a while, once told.
TEST(MorseSender, ARadioThatNeverAnswersHasTheTextDropped) {
  sender_on_fake rig(50, /*answers_held=*/true);
  rig.send("CQ CQ");
  ASSERT_TRUE(
      eventually([&] { return rig.shown.lines().size() == 2; }, morse_sender::silence_limit + 5s));
  EXPECT_EQ(rig.shown.lines().back(), "CW: 5 characters not sent: the radio does not answer");
  EXPECT_TRUE(texts_in(rig.radio.commands()).empty());
}

}  // namespace

namespace {

// A network client's text: "+" and "-" are Morse characters, each request is a message of its
// own, parted from one still going by a word space that is not counted as the client's, and
// a speed set is the speed from the moment it is asked for.
TEST(MorseSender, ANetworkClientsTextIsAMessageOfItsOwn) {
  sender_on_fake rig(40);
  rig.radio.freeze(true);
  using queued = k2term::morse_link::queued;
  const auto same = [](queued a, queued b) {
    return a.characters == b.characters && a.dropped == b.dropped;
  };
  EXPECT_TRUE(same(rig.sender.send_text("e+e", "127.0.0.1:40312"), {3, 0}));
  EXPECT_TRUE(same(rig.sender.send_text("T-T", "127.0.0.1:40312"), {3, 0}));
  EXPECT_TRUE(same(rig.sender.send_text("~;~", "127.0.0.1:40312"), {0, 0}));
  ASSERT_TRUE(eventually([&] { return rig.radio.held() == "E+E T-T"; })) << rig.radio.held();
  // A message's line is printed once its text has gone to the radio, so it may come just after.
  const std::vector<std::string> told{"CW from 127.0.0.1:40312: E+E",
                                      "CW from 127.0.0.1:40312: T-T"};
  EXPECT_TRUE(eventually([&] { return rig.shown.lines() == told; }))
      << testing::PrintToString(rig.shown.lines());
  rig.sender.set_speed(30);
  EXPECT_EQ(rig.sender.speed(), 30);
  rig.sender.stop_text();
  EXPECT_TRUE(eventually([&] { return rig.radio.held().empty(); }));
}

}  // namespace
