// Whether the radio answers, as the receive loop is told it: each row a story of greetings,
// replies, checks and silences, and what the watch calls for at each step.
#include "controller/radio_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using k2term::radio_watch;
using namespace std::chrono_literals;

// One step of a story: at `at` since the start, something happens, and the watch answers. As in
// the receive loop, a reply is heard before it is looked at.
struct step {
  enum { greeted, heard, mode, lost, check_on, check_off, due } what;
  std::chrono::milliseconds at;
  char mode_digit = 0;
  // What it must call for.
  bool asks = false;
  bool greets_again = false;
  bool forgets = false;
  std::string line = {};
};

struct story {
  const char* name;
  std::vector<step> steps;
};

std::string silent() {
  return std::string(radio_watch::silent_line);
}
std::string answering() {
  return std::string(radio_watch::answering_line);
}
std::string reports_off() {
  return std::string(radio_watch::reports_off_line);
}

class RadioWatch : public testing::TestWithParam<story> {};

TEST_P(RadioWatch, CallsForWhatTheRadioNeeds) {
  radio_watch watch;
  const auto start = radio_watch::clock::time_point{} + 1h;
  for (const step& s : GetParam().steps) {
    SCOPED_TRACE("at " + std::to_string(s.at.count()) + " ms");
    const auto now = start + s.at;
    radio_watch::actions a;
    switch (s.what) {
      case step::greeted:
        watch.greeted(now);
        break;
      case step::heard:
        a = watch.heard(now);
        break;
      case step::mode:
        a = watch.reporting_mode(s.mode_digit);
        break;
      case step::lost:
        watch.lost();
        break;
      case step::check_on:
        watch.keep_checking(true, now);
        break;
      case step::check_off:
        watch.keep_checking(false, now);
        break;
      case step::due:
        a = watch.due(now);
        break;
    }
    EXPECT_EQ(a.ask_reporting_mode, s.asks);
    EXPECT_EQ(a.greet_again, s.greets_again);
    EXPECT_EQ(a.forget, s.forgets);
    EXPECT_EQ(a.line, s.line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stories, RadioWatch,
    testing::Values(
        story{
            "AnAnswerInTimeIsNoSilence",
            {{step::greeted, 0ms}, {step::heard, 40ms}, {step::due, 3100ms}, {step::due, 60000ms}}},
        story{"NoAnswerInThreeSecondsIsToldOnceAndForgetsWhatWasSaid",
              {{step::greeted, 0ms},
               {step::due, 2999ms},
               {step::due, 3000ms, 0, false, false, true, silent()},
               {step::due, 9000ms}}},
        story{"TheFirstAnswerAfterASilenceIsToldAndAsksTheReportingMode",
              {{step::greeted, 0ms},
               {step::due, 3000ms, 0, false, false, true, silent()},
               {step::heard, 5000ms, 0, true, false, false, answering()},
               // The loop hears every reply, the answer of the reporting mode too.
               {step::heard, 5020ms},
               {step::mode, 5020ms, '2'},
               {step::due, 9000ms}}},
        story{"ARadioBackWithoutItsReportsIsGreetedAgain",
              {{step::greeted, 0ms},
               {step::heard, 30ms},
               {step::mode, 40ms, '0', false, true, true, reports_off()},
               {step::mode, 50ms, '1', false, true, true, reports_off()},
               {step::mode, 60ms, '3'}}},
        story{"WhileCheckingTheModeIsAskedAtOnceAndThenEveryTenSeconds",
              {{step::greeted, 0ms},
               {step::heard, 30ms},
               {step::check_on, 1000ms},
               {step::due, 1000ms, 0, true},
               {step::heard, 1020ms},
               {step::due, 10999ms},
               {step::due, 11000ms, 0, true},
               {step::heard, 11020ms},
               {step::check_off, 12000ms},
               {step::due, 30000ms}}},
        story{"AnUnansweredCheckIsASilence",
              {{step::greeted, 0ms},
               {step::heard, 30ms},
               {step::check_on, 100ms},
               {step::due, 100ms, 0, true},
               {step::due, 3100ms, 0, false, false, true, silent()},
               // Still asked while silent: a radio switched on again is found.
               {step::due, 10100ms, 0, true},
               {step::heard, 10120ms, 0, true, false, false, answering()}}},
        story{"ALostLineAsksNothingUntilGreetedAgain",
              {{step::greeted, 0ms},
               {step::check_on, 0ms},
               {step::due, 0ms, 0, true},
               {step::lost, 100ms},
               {step::due, 5000ms},
               {step::due, 20000ms},
               {step::greeted, 21000ms},
               {step::due, 23999ms},
               {step::heard, 24000ms}}}),
    [](const testing::TestParamInfo<story>& info) { return info.param.name; });

// The receive loop sleeps until the watch has something to do, and for good when nothing is due.
TEST(RadioWatch, SleepsUntilItsDeadlineAndForGoodWithNothingDue) {
  radio_watch watch;
  const auto now = radio_watch::clock::time_point{} + 1h;
  EXPECT_FALSE(watch.deadline());  // no line yet
  watch.greeted(now);
  EXPECT_EQ(watch.deadline(), now + radio_watch::silence_limit);
  watch.heard(now + 10ms);
  EXPECT_FALSE(watch.deadline()) << "an idle line with no client must wake nobody";
  watch.keep_checking(true, now + 20ms);
  EXPECT_EQ(watch.deadline(), now + 20ms);
  watch.due(now + 20ms);
  EXPECT_EQ(watch.deadline(), now + 20ms + radio_watch::silence_limit);
  watch.heard(now + 40ms);
  EXPECT_EQ(watch.deadline(), now + 20ms + radio_watch::check_period);
}

}  // namespace
