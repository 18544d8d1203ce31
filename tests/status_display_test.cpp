// The displays and the number reading, where odd data would show a made-up figure, and the
// dispatcher that stores each reply and prints what it calls for.
#include "controller/status_display.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>

#include "controller/controller.h"
#include "controller_on_a_string.h"

namespace {

using namespace k2term;

struct display_case {
  const char* fa;
  const char* fb;
  const char* fr;
  const char* ft;
  const char* lines;  // everything the VFO display prints, closing empty line included
};

class FrequencyDisplay : public testing::TestWithParam<display_case> {};

TEST_P(FrequencyDisplay, PrintsTheRolesInTwoDecimals) {
  const display_case& c = GetParam();
  reply_store store;
  const std::lock_guard<std::mutex> lock(store.guard);
  store.FA = c.fa;
  store.FB = c.fb;
  store.FR = c.fr;
  store.FT = c.ft;
  EXPECT_EQ(vfo_display_locked(store), c.lines);
  EXPECT_EQ(reply_lines_locked(store, "FT"), c.lines) << "a transmit-VFO report shows the same";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrequencyDisplay,
    testing::Values(
        // No report yet: only the closing line.
        display_case{"", "", "", "", "\n"}, display_case{"00007040000", "", "0", "0", "\n"},
        // One VFO receives and transmits.
        display_case{"00007040000", "00014060120", "0", "0",
                     "7040.00 Khz. VFO A Receive and transmit\n\n"},
        display_case{"00007040000", "00014060120", "1", "1",
                     "14060.12 Khz. VFO B Receive and transmit\n\n"},
        // Split, on the first display of a run: still two decimals.
        display_case{"00007040000", "00014060120", "0", "1",
                     "7040.00 Khz. VFO A Receive \n14060.12 Khz. VFO B Transmit \n\n"},
        display_case{"00003579500", "00028074990", "", "0",
                     "3579.50 Khz. VFO A Transmit \n28074.99 Khz. VFO B Receive \n\n"},
        // Roles that are neither VFO.
        display_case{"00007040000", "00014060120", "2", "2", "\n"},
        display_case{"00007040000", "00014060120", "00", "00", "\n"},
        display_case{"00007040000", "00014060120", "0", "00", "\n"},
        // The 1 Hz digit is dropped, never rounded; the 100 MHz digit is not shown.
        display_case{"00014060129", "00014060120", "0", "0",
                     "14060.12 Khz. VFO A Receive and transmit\n\n"},
        display_case{"00144200000", "00014060120", "0", "0",
                     "44200.00 Khz. VFO A Receive and transmit\n\n"},
        // Short data still cut after the fifth digit; shorter than eight cannot be cut.
        display_case{"00007040", "00014060120", "0", "0",
                     "7040.00 Khz. VFO A Receive and transmit\n\n"},
        display_case{"0000704", "00014060120", "0", "0", "\n"},
        display_case{"0000704", "00014060120", "0", "1", "14060.12 Khz. VFO B Transmit \n\n"},
        // Data that is not digits shows nothing for that VFO, not a partial number.
        display_case{"000070x0000", "00014060120", "1", "0", "14060.12 Khz. VFO B Receive \n\n"},
        display_case{"000-7040000", "00014060120", "0", "0", "\n"},
        display_case{"000\xb7\xb0"
                     "40000",
                     "00014060120", "0", "0", "\n"}));

TEST(FrequencyDisplay, AFailedReadNeverShowsTheLastGoodValue) {
  controller_on_a_string c;
  c.ctl.on_reply("FA00007040000");
  c.ctl.on_reply("FB00014060120");
  c.ctl.on_reply("FR0");
  c.ctl.on_reply("FT0");
  c.ctl.on_reply("FA0000704xx00");
  c.ctl.show_vfos();
  EXPECT_EQ(c.out.str(), "7040.00 Khz. VFO A Receive and transmit\n\n\n");
}

struct reply_case {
  const char* reply;
  const char* lines;
};

class NumberReading : public testing::TestWithParam<reply_case> {};

TEST_P(NumberReading, ShowsOnlyWhatReadsAsANumber) {
  controller_on_a_string c;
  c.ctl.on_reply(GetParam().reply);
  EXPECT_EQ(c.out.str(), GetParam().lines) << "reply " << GetParam().reply;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberReading,
    testing::Values(reply_case{"BG07", "S meter = 7\n"}, reply_case{"BG12x", "S meter = 12\n"},
                    reply_case{"BG00", "S meter = 0\n"}, reply_case{"BG 5", "S meter = 5\n"},
                    reply_case{"BG", ""}, reply_case{"BGxx", ""}, reply_case{"BG99999999999", ""},
                    reply_case{"FW05001", "500 Hz filter\n"},
                    reply_case{"FW12345678", "1234 Hz filter\n"},
                    reply_case{"FW0800", "800 Hz filter\n"}, reply_case{"FW", ""},
                    reply_case{"FW-", ""}, reply_case{"MD3", "CW\n"}, reply_case{"MD03", "CW\n"},
                    reply_case{"MD3x", "CW\n"}, reply_case{"MD9", "RTTY Reverse\n"},
                    reply_case{"MD4", ""}, reply_case{"MD10", ""}, reply_case{"MD-1", ""},
                    reply_case{"MD", ""}, reply_case{"MD\xb3", ""}));

TEST(Dispatcher, KeepsTheDataOfTheNewestReplyCutToItsLimits) {
  controller_on_a_string c;
  controller& ctl = c.ctl;
  ctl.on_reply("IF" + std::string(150, '5'));
  EXPECT_EQ(ctl.store.IF, std::string(100, '5'));
  ctl.on_reply("FW12345678");
  EXPECT_EQ(ctl.store.FW, "1234");
  ctl.on_reply("MD3x");
  EXPECT_EQ(ctl.store.MD, "3x");
  ctl.on_reply("FA00007040000");
  ASSERT_EQ(ctl.store.FA, "00007040000");
  ctl.on_reply("fa00014000000");  // words are case-sensitive
  ctl.on_reply("F");              // too short to hold a word
  ctl.on_reply("");
  EXPECT_EQ(ctl.store.FA, "00007040000");
  ctl.on_reply("FA");
  EXPECT_EQ(ctl.store.FA, "");
  ctl.on_reply("KS020");
  EXPECT_EQ(ctl.store.KS, "020");
  ctl.on_reply("KS");
  EXPECT_EQ(ctl.store.KS, "") << "a reply with no data replaces the old data";
}

}  // namespace
