// The one sender of CW text against a radio that keys: the simulated K2's keyer buffer behind
// the rig_link seam, on the real clock or stopped, so each test sees what reached the radio,
// when the radio had room for it, and at what speed each character went out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "counted_line.h"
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
  std::size_t send(const std::string& text, morse_sender::done_call done = {}) {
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

// What the callers waiting for their texts were told: that the radio took them, or not.
struct told_callers {
  std::atomic<int> taken{0};
  std::atomic<int> dropped{0};
  morse_sender::done_call call() {
    return [this](bool went) { ++(went ? taken : dropped); };
  }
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
  // Each chunk follows a question of its own, and with nothing else on the line the question
  // whose answer gave it room is the one in front of it: one question a chunk.
  bool asked = false;
  for (const std::string& c : commands) {
    if (c == "KY") asked = true;
    if (!c.starts_with("KY ")) continue;
    EXPECT_TRUE(asked) << c;
    asked = false;
  }
  for (const std::string& write : rig.radio.writes()) {
    EXPECT_FALSE(write.starts_with("KY;KY ")) << write;
  }
}

// The text before a speed mark is sent at the old speed, every character of it: the KS goes
// once it has been keyed, and the text after the mark at the new speed.
TEST(MorseSender, SpeedMarksChangeTheSpeedOnlyOnceTheTextBeforeThemIsSent) {
  sender_on_fake rig(40);
  bool done = false;
  std::mutex mutex;
  rig.send("EE ++EE--E\n", [&](bool taken) {
    std::lock_guard lock(mutex);
    done = taken;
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

// One write of its own waits on the radio at a time, however long the radio takes: a question,
// or the two around a chunk of text.
TEST(MorseSender, AtMostOneWriteOfQuestionsWaitsOnTheRadio) {
  sender_on_fake rig(50);
  rig.radio.hold_answers(true);
  rig.send(std::string(60, 'E'));
  // The question at start may have been answered before the hold, or be answered on its way
  // back; a question that came since is not.
  ASSERT_TRUE(eventually([&] { return rig.radio.held_answers() >= 1; }));
  const std::vector<std::string> asked = rig.radio.commands();
  std::this_thread::sleep_for(300ms);  // nothing more goes to the radio meanwhile
  EXPECT_EQ(rig.radio.commands(), asked) << "more went to the radio while a question waited";
  EXPECT_EQ(asked.back(), "KY");
  EXPECT_LE(rig.radio.most_unanswered(), 2);
  rig.radio.hold_answers(false);
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed().size() == 60; }, 20s));
  EXPECT_LE(rig.radio.most_unanswered(), 2);
}

// Abort drops what has not gone to the radio and stops what the radio holds; with nothing
// sent it does nothing at all.
TEST(MorseSender, AbortDropsTheRestAndStopsTheRadio) {
  sender_on_fake rig(50);
  EXPECT_FALSE(rig.sender.abort());
  EXPECT_TRUE(rig.shown.lines().empty());

  rig.radio.freeze(true);
  told_callers told;
  rig.send(std::string(80, 'E'), told.call());
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() == 48; }));
  EXPECT_TRUE(rig.sender.abort());
  const std::vector<std::string> stopped = rig.radio.commands();
  EXPECT_EQ(stopped.back(), "RX");
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), "RX"), 1);
  EXPECT_EQ(rig.radio.held(), "");
  EXPECT_EQ(told.dropped, 1);
  EXPECT_EQ(told.taken, 0) << "told that text went which the abort dropped";
  const std::vector<std::string> lines = rig.shown.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CW stopped: 32 characters not sent");
  rig.wait_quiet();
  EXPECT_TRUE(texts_in(rig.radio.commands()).size() == 2);
  // A second abort, as loggers send, finds nothing more to stop.
  EXPECT_FALSE(rig.sender.abort());

  // One character is one character.
  rig.radio.freeze(false);
  rig.wait_quiet();
  rig.radio.freeze(true);
  rig.send(std::string(49, 'E'));
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() == 48; }));
  rig.wait_quiet();
  EXPECT_TRUE(rig.sender.abort());
  EXPECT_EQ(rig.shown.lines().back(), "CW stopped: 1 character not sent");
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
  // Nor can calls waiting for dropped text pile up: past the bound they are told at once that
  // their text was not taken.
  told_callers told;
  for (std::size_t n = 0; n < 2 * morse_sender::max_pieces; ++n) rig.send("T", told.call());
  EXPECT_GE(told.dropped, static_cast<int>(morse_sender::max_pieces));
  rig.sender.stop();  // the rest are told here, while `told` is still there
  EXPECT_EQ(told.dropped, static_cast<int>(2 * morse_sender::max_pieces));
  EXPECT_EQ(told.taken, 0) << "told that text went which was never sent";
}

// A lost line drops what waits, once told; text from before the loss never goes out later.
TEST(MorseSender, ALostLineDropsTheTextAndSaysSoOnce) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  rig.send(std::string(80, 'E'));
  ASSERT_TRUE(eventually([&] { return rig.radio.held().size() == 48; }));
  rig.radio.set_line_up(false);
  const std::size_t writes = rig.radio.writes().size();
  told_callers callers;
  rig.send("TEST", callers.call());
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
  EXPECT_EQ(callers.dropped, 1);
  EXPECT_EQ(callers.taken, 0) << "told that text went which the lost line dropped";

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

namespace {

// An explicit speed, the logger's or a network client's, is the speed: marks count from it,
// and each change they make is clamped to the radio's 9 to 50 WPM as it comes.
TEST(MorseSender, AnExplicitSpeedIsTheSpeedAndTheMarksCountFromIt) {
  struct step {
    std::string text;          // sent, and waited for until keyed
    std::optional<int> speed;  // then set
    bool reset = false;        // or reset
  };
  struct row {
    const char* name;
    std::vector<step> steps;
    std::vector<int> speeds;  // of the characters keyed
    int speed_after;
  };
  const row rows[] = {
      {"a speed set after marks", {{"++E", 20, false}}, {24}, 20},
      {"text after it", {{"++E", 30, false}, {"E", {}, false}}, {24, 30}, 30},
      {"marks after a speed set", {{"", 30, false}, {"+E", {}, false}}, {32}, 32},
      {"clamped at each change, low",
       {{std::string(30, '-'), {}, false}, {"++E", {}, false}},
       {13},
       13},
      {"clamped at each change, high",
       {{std::string(30, '+'), {}, false}, {"-E", {}, false}},
       {48},
       48},
      {"a reset after marks", {{"++E", {}, true}, {"E", {}, false}}, {24, 20}, 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sender_on_fake rig(20);
    std::size_t characters = 0;
    for (const step& s : r.steps) {
      if (!s.text.empty()) {
        characters += rig.send(s.text);
        ASSERT_TRUE(eventually([&] { return rig.radio.keyed().size() == characters; }))
            << rig.radio.keyed();
      }
      if (s.speed) rig.sender.set_speed(*s.speed);
      if (s.reset) rig.sender.reset_speed();
    }
    EXPECT_TRUE(eventually([&] { return rig.radio.speed() == r.speed_after; }))
        << rig.radio.speed();
    EXPECT_EQ(rig.sender.speed(), r.speed_after);
    EXPECT_EQ(rig.radio.keyed_speeds(), r.speeds);
  }
}

// A radio that refuses text ("?;" to its KY): the operator is told, what waits is dropped,
// and a caller waiting for the text is told that it was not taken. A refusal of someone else's
// command that reaches the radio just before the text is not taken for the text's.
TEST(MorseSender, TextTheRadioRefusesIsToldAndNeverTakenForSent) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  rig.radio.refuse_next_texts(1);
  told_callers told;
  rig.send("CQ TEST\n", told.call());
  ASSERT_TRUE(eventually([&] {
    const auto lines = rig.shown.lines();
    return !lines.empty() && lines.back() == "CW: 7 characters not sent: the radio refused them";
  })) << (rig.shown.lines().empty() ? "" : rig.shown.lines().back());
  rig.wait_quiet();
  EXPECT_EQ(told.dropped, 1);
  EXPECT_EQ(told.taken, 0);
  EXPECT_EQ(rig.radio.held(), "");

  // The next message goes as usual, and is told.
  rig.send("TEST\n", told.call());
  ASSERT_TRUE(eventually([&] { return told.taken == 1; }));
  EXPECT_EQ(rig.radio.held(), "TEST");
  rig.radio.refuse_a_command_before_next_texts(1);
  const std::size_t lines = rig.shown.lines().size();
  rig.send("K\n", told.call());
  ASSERT_TRUE(eventually([&] { return told.taken == 2; }));
  EXPECT_EQ(rig.radio.held(), "TEST K");
  EXPECT_EQ(rig.shown.lines().size(), lines + 1) << rig.shown.lines().back();
  // Someone else's text went between the last question and this one: a question of its own
  // went in front of it.
  EXPECT_EQ(rig.radio.writes().back(), "KY;KY  K;KY;");

  // A refusal that comes after the logger stopped the text is about text gone already: the
  // text sent after the stop stays.
  rig.radio.refuse_next_texts(1);
  rig.radio.answer_next_late(500ms);
  rig.sender.abort();
  rig.send("QRL\n");
  ASSERT_TRUE(eventually([&] { return rig.radio.refused_text() == 2; }));
  rig.sender.abort();
  rig.send("QRZ\n", told.call());
  ASSERT_TRUE(eventually([&] { return told.taken == 3; })) << rig.shown.lines().back();
  EXPECT_EQ(rig.radio.held(), "QRZ");
}

// A room answer that comes late lands on its own question: no later answer is taken for the
// one before it, so no text goes into a full buffer. A question the radio never answers is
// given up, the count found again, and the text goes on.
TEST(MorseSender, LateAndLostAnswersAreCountedAgainstTheirOwnQuestions) {
  sender_on_fake rig(50);
  ASSERT_TRUE(eventually([&] { return rig.radio.answers() >= 1; }));  // the start's question
  rig.wait_quiet();
  rig.radio.freeze(true);
  rig.radio.answer_next_late(1500ms);
  const std::uint64_t answers = rig.radio.answers();
  std::string text;
  for (int word = 0; word < 14; ++word) text += "EEEEE ";
  ASSERT_EQ(rig.send(text), text.size());
  // The late answer and the one behind it, then whatever the sender makes of them; the radio
  // stays full.
  ASSERT_TRUE(eventually([&] { return rig.radio.answers() >= answers + 2; }));
  rig.wait_quiet();
  EXPECT_EQ(rig.radio.overfull_text(), 0) << "text went into a full buffer";
  EXPECT_EQ(rig.radio.held().size(), 48U);

  rig.radio.lose_next_questions(1);
  rig.radio.freeze(false);
  ASSERT_TRUE(eventually([&] { return rig.radio.keyed() == text; }, 40s)) << rig.radio.keyed();
  EXPECT_EQ(rig.radio.overfull_text(), 0) << "text went into a full buffer";
  EXPECT_EQ(rig.shown.lines().size(), 1U) << rig.shown.lines().back();
}

using k2rig::counted_in;

// The sum of the counts in the lines that tell how many stops were not shown.
std::uint64_t stops_not_shown(const std::vector<std::string>& lines) {
  std::uint64_t sum = 0;
  for (const std::string& line : lines) {
    sum += counted_in(line, "CW stopped ", " more time", " more times").value_or(0);
  }
  return sum;
}

// A logger that stops its text again and again fills no screen: one line a second at most,
// and the stops not shown are counted in it.
TEST(MorseSender, StopsInAStormShowOneLineASecondWithTheCount) {
  sender_on_fake rig(50);
  rig.radio.freeze(true);
  const auto start = clock_type::now();
  constexpr int stops = 300;
  for (int n = 0; n < stops; ++n) {
    rig.send(std::string(60, 'E'));
    ASSERT_TRUE(rig.sender.abort());
  }
  const auto seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  // Every stop is on the screen or counted in a line that is.
  const auto accounted = [&] {
    const auto lines = rig.shown.lines();
    return stops_not_shown(lines) +
           std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("CW stopped: "); });
  };
  ASSERT_TRUE(eventually([&] { return accounted() == stops; }, 5s)) << accounted();
  const auto lines = rig.shown.lines();
  const auto stop_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("CW stopped");
  });
  EXPECT_LE(stop_lines, 2 + static_cast<long>(seconds) + 1) << seconds << " s";

  // The operator's own stops (Ctrl-X in CW typing) are each told at once, storm or not.
  for (int n = 1; n <= 3; ++n) {
    rig.send(std::string(60, 'E'));
    ASSERT_TRUE(rig.sender.abort(morse_sender::stopped_by::operator_at_keyboard));
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = rig.shown.lines();
          return std::count_if(
                     now.begin() + static_cast<long>(lines.size()), now.end(),
                     [](const std::string& line) { return line.starts_with("CW stopped: "); }) == n;
        },
        1s))
        << "stop " << n << " not told at once";
  }
}

}  // namespace
