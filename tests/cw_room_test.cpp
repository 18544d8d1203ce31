// The sender's bookkeeping: its room questions counted against the radio's answers (a table of
// what the sender wrote, what the reply store then held, and what the count made of it), and
// its speed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cw/keyer_room.h"
#include "cw/keyer_speed.h"

namespace {

using k2term::keyer_room;
using std::chrono::milliseconds;

// What a step leaves, as flags: the count after it, and what a look found.
enum : unsigned {
  none = 0,
  asking = 1,    // questions are out
  room = 2,      // the radio has room
  heard = 4,     // the look found a new answer
  full = 8,      // the answers waited for said full
  refused = 16,  // the radio refused the text
  lost = 32,     // the questions out were taken as lost: the count is found again
  silent = 64    // the radio answered nothing for the silence limit while text waited
};

struct step {
  enum class what {
    restart,
    ask,
    ask_around_text,
    ask_after_text,
    look,
    write_failed,
    nothing_waiting
  } op;
  std::uint64_t answers;  // restart, look: the KY answers stored
  std::string newest;     // look: the last one's data
  int at_ms;              // ask, look
  unsigned after;
};

step restart(std::uint64_t answers) {
  return {step::what::restart, answers, "", 0, none};
}
step ask(int at_ms, unsigned after = asking) {
  return {step::what::ask, 0, "", at_ms, after};
}
step ask_around_text(int at_ms) {
  return {step::what::ask_around_text, 0, "", at_ms, asking};
}
step ask_after_text(int at_ms) {
  return {step::what::ask_after_text, 0, "", at_ms, asking};
}
step look(std::uint64_t answers, std::string newest, int at_ms, unsigned after) {
  return {step::what::look, answers, std::move(newest), at_ms, after};
}
step write_failed(int at_ms, unsigned after) {
  return {step::what::write_failed, 0, "", at_ms, after};
}
step nothing_waiting(unsigned after) {
  return {step::what::nothing_waiting, 0, "", 0, after};
}

struct row {
  const char* name;
  std::map<std::uint64_t, std::uint64_t> refusals;  // at each answer number
  std::vector<step> steps;
};

const row rows[] = {
    {"an answer on time",
     {},
     {restart(5), ask(0), look(5, "", 10, asking), look(6, "0", 20, room | heard)}},
    {"the text uses the room up; full after it",
     {},
     {restart(0), ask(0), look(1, "0", 20, room | heard), ask_around_text(30),
      // The answer in front of the text says nothing of the room after it.
      look(2, "0", 40, asking | heard), look(3, "1", 50, heard | full)}},
    {"a refusal between the two answers is the text's",
     {{1, 0}, {2, 1}},
     {restart(0), ask_around_text(0), look(2, "0", 40, room | heard | refused)}},
    {"text right after the question whose answer gave the room: that answer is in front of it",
     {{3, 0}, {4, 1}},
     {restart(2), ask(0), look(3, "0", 20, room | heard), ask_after_text(30),
      look(4, "1", 60, heard | full | refused)}},
    {"text right after the question, not refused",
     {{3, 1}, {4, 1}},
     {restart(2), ask(0), look(3, "0", 20, room | heard), ask_after_text(30),
      look(4, "0", 60, room | heard)}},
    {"a refusal before the first answer is someone else's",
     {{1, 1}, {2, 1}},
     {restart(0), ask_around_text(0), look(2, "0", 40, room | heard)}},
    {"refusals no longer known are not taken for the text's",
     {},
     {restart(0), ask_around_text(0), look(2, "0", 40, room | heard)}},
    {"a late answer lands on its own question; nothing more is asked meanwhile",
     {},
     {restart(7), ask_around_text(0), look(7, "", 1500, asking), look(9, "0", 2000, room | heard),
      ask(2000, asking | room), look(10, "1", 2030, heard | full)}},
    {"a lost question: the count is found again from the answers that came",
     {},
     {restart(3), ask(100), look(3, "", 3099, asking), look(3, "", 3100, lost), ask(3100),
      look(4, "0", 3130, room | heard)}},
    {"of the two around a text one lost: neither counts, and no refusal is made up",
     {{4, 0}, {5, 1}},
     {restart(3), ask_around_text(0), look(4, "0", 20, asking | heard), look(4, "0", 3000, lost),
      ask(3000), look(5, "0", 3030, room | heard)}},
    {"an answer later than the wait, with nothing out, is counted then",
     {},
     {restart(0), ask(0), look(0, "", 3000, lost), look(1, "1", 3500, heard), ask(3600),
      look(1, "1", 3610, asking), look(2, "0", 3630, room | heard)}},
    {"a radio that answers nothing is silent, from its first unanswered question",
     {},
     {restart(0), ask(0), look(0, "", 3000, lost), ask(3000), look(0, "", 4999, asking),
      look(0, "", 5000, asking | silent), look(1, "0", 5100, room | heard)}},
    {"an answer ends the silence; so does a spell with nothing waiting",
     {},
     {restart(0), ask(0), look(0, "", 3000, lost), ask(3000), look(1, "1", 3100, heard | full),
      look(1, "", 8500, none), write_failed(9000, none), nothing_waiting(none),
      look(1, "", 20000, none)}},
    {"a write the line did not take counts as silence",
     {},
     {restart(0), write_failed(100, none), look(0, "", 5099, none), look(0, "", 5100, silent)}},
    {"a line that came back: questions asked on the old one are gone",
     {},
     {restart(0), ask(0), restart(4), ask(20), look(5, "0", 40, room | heard)}},
};

TEST(KeyerRoom, CountsEachAnswerAgainstItsOwnQuestion) {
  using time_point = keyer_room::clock::time_point;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    keyer_room count;
    const keyer_room::refusals_at refusals =
        [&r](std::uint64_t answer) -> std::optional<std::uint64_t> {
      const auto found = r.refusals.find(answer);
      if (found == r.refusals.end()) return std::nullopt;
      return found->second;
    };
    int n = 0;
    for (const step& s : r.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      const time_point at = time_point{} + milliseconds(s.at_ms);
      switch (s.op) {
        case step::what::restart:
          count.restart(s.answers);
          break;
        case step::what::ask:
        case step::what::ask_around_text:
        case step::what::ask_after_text:
          count.asked(s.op == step::what::ask ? keyer_room::write::question
                      : s.op == step::what::ask_around_text
                          ? keyer_room::write::text_between
                          : keyer_room::write::text_after_question,
                      at);
          EXPECT_LE(count.deadline(), at + keyer_room::answer_wait);
          break;
        case step::what::look: {
          const keyer_room::news news = count.look(s.answers, s.newest, refusals, at);
          EXPECT_EQ(news.heard, (s.after & heard) != 0);
          EXPECT_EQ(news.full, (s.after & full) != 0);
          EXPECT_EQ(news.refused, (s.after & refused) != 0);
          EXPECT_EQ(news.lost, (s.after & lost) != 0);
          EXPECT_EQ(news.silent, (s.after & silent) != 0);
          break;
        }
        case step::what::write_failed:
          count.write_failed(at);
          EXPECT_EQ(count.deadline(), at + keyer_room::silence_limit);
          break;
        case step::what::nothing_waiting:
          count.nothing_waiting();
          break;
      }
      EXPECT_EQ(count.asking(), (s.after & asking) != 0);
      EXPECT_EQ(count.room(), (s.after & room) != 0);
    }
  }
}

}  // namespace

namespace {

using k2term::keyer_speed;

k2term::stored_reply speed_report(std::string data, std::uint64_t count) {
  return {std::move(data), count, 1, count};
}

// The speed as the sender keeps it: an explicit speed is the speed and the marks count from it,
// each change clamped as it comes; marks met before any speed is known count from the first
// the radio reports; a report of the speed k2term set is not the radio's own.
TEST(KeyerSpeed, AnExplicitSpeedIsTheSpeedAndMarksCountFromIt) {
  keyer_speed speed;
  speed.step(+4);  // before the radio has said its speed
  EXPECT_EQ(speed.wanted(), std::nullopt);
  EXPECT_EQ(speed.reported(speed_report("020", 1), 1), 20) << "the radio keys at its own";
  EXPECT_EQ(speed.wanted(), 24);
  EXPECT_EQ(speed.to_send(), 24);
  speed.sent(24);
  EXPECT_EQ(speed.to_send(), std::nullopt);
  EXPECT_EQ(speed.reported(speed_report("024", 2), 1), std::nullopt) << "its own echo";
  EXPECT_EQ(speed.wanted(), 24);
  EXPECT_EQ(speed.reported(speed_report("024", 2), 1), std::nullopt) << "seen already";

  speed.set(20);
  EXPECT_EQ(speed.wanted(), 20) << "not the marks' offset from it";
  for (int n = 0; n < 30; ++n) speed.step(-2);
  EXPECT_EQ(speed.wanted(), 9);
  speed.step(+4);
  EXPECT_EQ(speed.wanted(), 13) << "the marks past the range are not owed";
  speed.save();
  speed.step(+10);
  speed.back();
  EXPECT_EQ(speed.wanted(), 13);
  speed.set(60);
  EXPECT_EQ(speed.wanted(), 50);
  speed.reset();
  EXPECT_EQ(speed.wanted(), 20) << "the radio's speed at start";
  EXPECT_EQ(keyer_speed::command(9), "KS009;");
}

}  // namespace
