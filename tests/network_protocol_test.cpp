// The rig-control protocol as text: what each request line parses into, and the exact
// answers the library's clients read, checked against the library's own server.
#include <gtest/gtest.h>

#include <string>

#include "net/rigctl_protocol.h"
#include "net/rigctl_radio_terms.h"

namespace k2term {
namespace {

using rigctl::command;
using rigctl::level;
using rigctl::request;
using rigctl::vfo;

// Checks the text layer of the rig-control protocol with neither a radio nor a socket: request
// lines go in, and parsed fields or exact answer text come out. parse_request is the common entry;
// the parse tests inspect its result directly, and the answer tests hand it on to
// answer_without_radio, format_values or format_status. An empty result from answer_without_radio
// marks a request that has to go to the radio. The last two tests cover conversions between the
// radio's numbers and the protocol's. The tests share no state, so they can run in any order.
struct parse_case {
  const char* line;
  command what;
  // False for a known command whose arguments do not fit; the command and its name are still
  // filled in so that the error answer can echo them. An unknown command stays true because it
  // gets another status: "F abc" ends in RPRT -1, "+zz" in RPRT -11.
  bool valid;
  // 0 asks for the plain answer. A leading + turns into a line feed here, while ; | and , stand
  // for themselves, so "+f" gives a line feed and ";f" a semicolon.
  char separator;
  // The long name whichever form was sent, so "f" and "\get_freq" both give get_freq; empty for an
  // unknown command.
  const char* name;
  // The words joined by single spaces, with outer white space gone: "  F   14060120  " gives
  // "14060120". Arguments that do not fit are kept too, since an extended error answer repeats
  // them.
  const char* arguments;
};

// The rows come in three groups: lines that parse, known commands with arguments that do not fit,
// and unknown commands. A change to a limit in the parser shows up in the second group, where many
// rows sit just past the edge, such as 499999 and 30000001 for a frequency.
TEST(RigctlParse, CommandsInEveryForm) {
  const parse_case cases[] = {
      {"f", command::get_freq, true, 0, "get_freq", ""},
      {"\\get_freq", command::get_freq, true, 0, "get_freq", ""},
      {"+f", command::get_freq, true, '\n', "get_freq", ""},
      {";f", command::get_freq, true, ';', "get_freq", ""},
      {"|\\get_freq", command::get_freq, true, '|', "get_freq", ""},
      {",f", command::get_freq, true, ',', "get_freq", ""},
      {"f\r", command::get_freq, true, 0, "get_freq", ""},
      // White space as every reader of outside text in k2term has it.
      {"\vf\f", command::get_freq, true, 0, "get_freq", ""},
      {"\vF\f14060120", command::set_freq, true, 0, "set_freq", "14060120"},
      {"  F   14060120  ", command::set_freq, true, 0, "set_freq", "14060120"},
      {"+\\set_freq 7000000", command::set_freq, true, '\n', "set_freq", "7000000"},
      {"m", command::get_mode, true, 0, "get_mode", ""},
      {"M USB 2400", command::set_mode, true, 0, "set_mode", "USB 2400"},
      {"\\set_mode CWR -1", command::set_mode, true, 0, "set_mode", "CWR -1"},
      {"v", command::get_vfo, true, 0, "get_vfo", ""},
      {"V VFOB", command::set_vfo, true, 0, "set_vfo", "VFOB"},
      {"s", command::get_split_vfo, true, 0, "get_split_vfo", ""},
      {"S 1 VFOB", command::set_split_vfo, true, 0, "set_split_vfo", "1 VFOB"},
      {"t", command::get_ptt, true, 0, "get_ptt", ""},
      {"T 1", command::set_ptt, true, 0, "set_ptt", "1"},
      {"\\set_ptt 0", command::set_ptt, true, 0, "set_ptt", "0"},
      {"l STRENGTH", command::get_level, true, 0, "get_level", "STRENGTH"},
      {"L RFPOWER 0.5", command::set_level, true, 0, "set_level", "RFPOWER 0.5"},
      {"\\chk_vfo", command::chk_vfo, true, 0, "chk_vfo", ""},
      {"\\dump_state", command::dump_state, true, 0, "dump_state", ""},
      {"\\get_powerstat", command::get_powerstat, true, 0, "get_powerstat", ""},
      {"\\get_lock_mode", command::get_lock_mode, true, 0, "get_lock_mode", ""},
      {"q", command::quit, true, 0, "quit", ""},
      {"Q", command::quit, true, 0, "quit", ""},
      {"i", command::get_split_freq, true, 0, "get_split_freq", ""},
      {"I 14076500", command::set_split_freq, true, 0, "set_split_freq", "14076500"},
      {"x", command::get_split_mode, true, 0, "get_split_mode", ""},
      {"X USB -1", command::set_split_mode, true, 0, "set_split_mode", "USB -1"},
      {"j", command::get_rit, true, 0, "get_rit", ""},
      {"J -150", command::set_rit, true, 0, "set_rit", "-150"},
      {"z", command::get_xit, true, 0, "get_xit", ""},
      {"\\set_xit 9990", command::set_xit, true, 0, "set_xit", "9990"},
      // In VFO mode the library's client names the VFO first.
      {"f VFOB", command::get_freq, true, 0, "get_freq", "VFOB"},
      {"F VFOA 7000000", command::set_freq, true, 0, "set_freq", "VFOA 7000000"},
      {"M currVFO PKTUSB -1", command::set_mode, true, 0, "set_mode", "currVFO PKTUSB -1"},
      {"S VFOA 1 VFOB", command::set_split_vfo, true, 0, "set_split_vfo", "VFOA 1 VFOB"},
      {"I VFOA 14076500.000000", command::set_split_freq, true, 0, "set_split_freq",
       "VFOA 14076500.000000"},
      {"l VFOA STRENGTH", command::get_level, true, 0, "get_level", "VFOA STRENGTH"},
      {"t TX", command::get_ptt, true, 0, "get_ptt", "TX"},
      // CW text: the rest of the line, and the keyer's speed.
      {"b CQ CQ DE N0CALL", command::send_morse, true, 0, "send_morse", "CQ CQ DE N0CALL"},
      {"\\send_morse TEST", command::send_morse, true, 0, "send_morse", "TEST"},
      {"+b  5NN  TU ", command::send_morse, true, '\n', "send_morse", "5NN TU"},
      {"\\stop_morse", command::stop_morse, true, 0, "stop_morse", ""},
      {"\\stop_morse currVFO", command::stop_morse, true, 0, "stop_morse", "currVFO"},
      {"l KEYSPD", command::get_level, true, 0, "get_level", "KEYSPD"},
      {"L currVFO KEYSPD 25", command::set_level, true, 0, "set_level", "currVFO KEYSPD 25"},
      // Arguments that do not fit.
      {"F", command::set_freq, false, 0, "set_freq", ""},
      {"F abc", command::set_freq, false, 0, "set_freq", "abc"},
      {"F -5", command::set_freq, false, 0, "set_freq", "-5"},
      {"F 0", command::set_freq, false, 0, "set_freq", "0"},
      {"F 1e12", command::set_freq, false, 0, "set_freq", "1e12"},
      // Outside the receive range the state block advertises: the radio would take the
      // last as 14.06 MHz, and refuse the others without a word.
      {"F 300", command::set_freq, false, 0, "set_freq", "300"},
      {"F 499999", command::set_freq, false, 0, "set_freq", "499999"},
      {"F 30000001", command::set_freq, false, 0, "set_freq", "30000001"},
      {"F 50313000", command::set_freq, false, 0, "set_freq", "50313000"},
      {"F 99999999999", command::set_freq, false, 0, "set_freq", "99999999999"},
      {"F 10014060000", command::set_freq, false, 0, "set_freq", "10014060000"},
      // The split VFO transmits: only in the bands.
      {"I 14500000", command::set_split_freq, false, 0, "set_split_freq", "14500000"},
      {"I 5000000", command::set_split_freq, false, 0, "set_split_freq", "5000000"},
      {"J 10000", command::set_rit, false, 0, "set_rit", "10000"},
      {"Z x", command::set_xit, false, 0, "set_xit", "x"},
      {"f VFOC", command::get_freq, false, 0, "get_freq", "VFOC"},
      {"F Main 7000000", command::set_freq, false, 0, "set_freq", "Main 7000000"},
      {"F nan", command::set_freq, false, 0, "set_freq", "nan"},
      {"F 14060120 VFOA", command::set_freq, false, 0, "set_freq", "14060120 VFOA"},
      {"M USB", command::set_mode, false, 0, "set_mode", "USB"},
      {"M FM 0", command::set_mode, false, 0, "set_mode", "FM 0"},
      {"M USB -2", command::set_mode, false, 0, "set_mode", "USB -2"},
      {"M USB wide", command::set_mode, false, 0, "set_mode", "USB wide"},
      {"V VFOC", command::set_vfo, false, 0, "set_vfo", "VFOC"},
      {"V currVFO", command::set_vfo, false, 0, "set_vfo", "currVFO"},
      {"V TX", command::set_vfo, false, 0, "set_vfo", "TX"},
      {"S 2 VFOB", command::set_split_vfo, false, 0, "set_split_vfo", "2 VFOB"},
      {"S 1 currVFO", command::set_split_vfo, false, 0, "set_split_vfo", "1 currVFO"},
      {"T 4", command::set_ptt, false, 0, "set_ptt", "4"},
      {"T x", command::set_ptt, false, 0, "set_ptt", "x"},
      {"l", command::get_level, false, 0, "get_level", ""},
      {"L RFPOWER 1.5", command::set_level, false, 0, "set_level", "RFPOWER 1.5"},
      {"L RFPOWER -0.1", command::set_level, false, 0, "set_level", "RFPOWER -0.1"},
      {"L RFPOWER", command::set_level, false, 0, "set_level", "RFPOWER"},
      {"b", command::send_morse, false, 0, "send_morse", ""},
      {"b   ", command::send_morse, false, 0, "send_morse", ""},
      {"\\stop_morse now", command::stop_morse, false, 0, "stop_morse", "now"},
      {"L KEYSPD 8", command::set_level, false, 0, "set_level", "KEYSPD 8"},
      {"L KEYSPD 51", command::set_level, false, 0, "set_level", "KEYSPD 51"},
      {"L KEYSPD fast", command::set_level, false, 0, "set_level", "KEYSPD fast"},
      // Off, or the one step the state block advertises.
      {"L PREAMP 5", command::set_level, false, 0, "set_level", "PREAMP 5"},
      {"L ATT 14", command::set_level, false, 0, "set_level", "ATT 14"},
      {"L ATT -10", command::set_level, false, 0, "set_level", "ATT -10"},
      // Not commands k2term knows.
      {"\\dump_caps", command::unknown, true, 0, "", ""},
      {"zz", command::unknown, true, 0, "", ""},
      {"_", command::unknown, true, 0, "", ""},
      {"\\", command::unknown, true, 0, "", ""},
      {"+", command::unknown, true, '\n', "", ""},
      {"\x01\xff", command::unknown, true, 0, "", ""},
  };
  // The checks in the loop are expectations, so one run reports each wrong field of each row, and
  // the trace names the line it came from.
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.line);
    const request req = rigctl::parse_request(c.line);
    EXPECT_EQ(req.what, c.what);
    EXPECT_EQ(req.valid, c.valid);
    EXPECT_EQ(req.separator, c.separator);
    EXPECT_EQ(req.name, c.name);
    EXPECT_EQ(req.arguments, c.arguments);
  }
}

// The text of send_morse is the rest of the line, spaces inside it kept; a VFO a client in
// VFO mode names first is not part of it, but TX and RX, words of CW text, are.
TEST(RigctlParse, MorseTextIsTheRestOfTheLine) {
  // A VFO name is dropped only when text follows it: "b VFOA 5NN" sends 5NN, but "b VFOA" sends
  // VFOA, as dropping it would leave nothing to send. A tab also ends the command word, and
  // trailing white space is cut.
  const struct {
    const char* line;
    const char* text;
  } cases[] = {
      {"b CQ  CQ DE N0CALL K", "CQ  CQ DE N0CALL K"},
      {"\\send_morse\tTEST ", "TEST"},
      {"b currVFO CQ TEST", "CQ TEST"},
      {"b VFOA 5NN", "5NN"},
      {"b VFOA", "VFOA"},
      {"b TX 599 TU", "TX 599 TU"},
      {"b RX", "RX"},
      {";b K1ABC 73", "K1ABC 73"},
  };
  // This reads text, not arguments. Arguments collapse runs of spaces, so two spaces after the
  // first CQ would become one there, while text has to keep both because they are part of what is
  // sent.
  for (const auto& c : cases) EXPECT_EQ(rigctl::parse_request(c.line).text, c.text) << c.line;
  // The speed is brought to a whole number, so 25.4 is held as 25. The parse table marks the
  // limits from outside: 8 and 51 are refused.
  EXPECT_EQ(rigctl::parse_request("L KEYSPD 25.4").value, 25);
  EXPECT_EQ(rigctl::parse_request("l KEYSPD").what_level, level::keyspd);
}

TEST(RigctlParse, ArgumentValues) {
  EXPECT_EQ(rigctl::parse_request("F 14060120").hz, 14060120);
  // Clients print the frequency as a decimal; it is rounded to the Hz.
  EXPECT_EQ(rigctl::parse_request("F 14074000.000000").hz, 14074000);
  // A fraction above one half tells rounding from cutting off: 7040000.6 has to become 7040001,
  // where truncation would give 7040000.
  EXPECT_EQ(rigctl::parse_request("F 7040000.6").hz, 7040001);

  // Two names can share one radio number, so the way back is not an exact inverse. "M RTTY 500"
  // gives mode 6, and mode 6 is read back as PKTLSB; in the same way RTTYR gives 9 and comes back
  // as PKTUSB.
  const struct {
    const char* name;
    int radio;
    const char* answered;  // the name a read gives the mode
  } modes[] = {{"LSB", 1, "LSB"},     {"USB", 2, "USB"},       {"CW", 3, "CW"},
               {"CWR", 7, "CWR"},     {"PKTLSB", 6, "PKTLSB"}, {"PKTUSB", 9, "PKTUSB"},
               {"RTTY", 6, "PKTLSB"}, {"RTTYR", 9, "PKTUSB"}};
  for (const auto& m : modes) {
    const request req = rigctl::parse_request(std::string("M ") + m.name + " 500");
    EXPECT_TRUE(req.valid) << m.name;
    EXPECT_EQ(req.mode, m.radio) << m.name;
    EXPECT_EQ(req.passband, 500) << m.name;
    EXPECT_EQ(rigctl::mode_name(m.radio), m.answered);
  }
  // -1 is kept as a value of its own, meaning that the filter should stay as it is; filter_for
  // relies on it. -2 is refused in the parse table.
  EXPECT_EQ(rigctl::parse_request("M USB -1").passband, -1);
  // The radio numbers in use here are 1, 2, 3, 6, 7 and 9. A number outside the table gives an
  // empty result, so a caller has to handle a mode without a name.
  EXPECT_EQ(rigctl::mode_name(4), std::nullopt);

  // The VFO that is the command's own argument goes into which; the VFO a client names in front,
  // to say where the command applies, goes into target.
  EXPECT_EQ(rigctl::parse_request("V VFOB").which, vfo::b);
  // With no VFO named, the target is the current one rather than a fixed A or B.
  EXPECT_EQ(rigctl::parse_request("f").target, vfo::current);
  EXPECT_EQ(rigctl::parse_request("f VFOB").target, vfo::b);
  EXPECT_EQ(rigctl::parse_request("F VFOA 7000000").target, vfo::a);
  // Taking the leading VFO off must leave the frequency readable: in "F VFOA 7000000" the first
  // word sets target and the second sets hz.
  EXPECT_EQ(rigctl::parse_request("F VFOA 7000000").hz, 7000000);
  EXPECT_EQ(rigctl::parse_request("J 125").offset, 130);  // the radio's 10 Hz steps
  // The largest negative offset passes unchanged, being a multiple of 10 already; the parse table
  // refuses 10000.
  EXPECT_EQ(rigctl::parse_request("Z -9990").offset, -9990);
  const request split = rigctl::parse_request("S 1 VFOB");
  EXPECT_TRUE(split.split);
  EXPECT_EQ(split.which, vfo::b);
  // Turning split off may name currVFO, though the parse table refuses "S 1 currVFO", where the
  // transmit VFO has to be a definite one.
  EXPECT_FALSE(rigctl::parse_request("S 0 currVFO").split);
  EXPECT_TRUE(rigctl::parse_request("T 1").transmit);
  // 3 keys the transmitter just as 1 does, while 4 is refused in the parse table.
  EXPECT_TRUE(rigctl::parse_request("T 3").transmit);
  EXPECT_FALSE(rigctl::parse_request("T 0").transmit);
  EXPECT_EQ(rigctl::parse_request("l STRENGTH").what_level, level::strength);
  // A level that is not handled still parses, as other. That is what lets "l AF" be answered RPRT
  // -11, apart from "l" with no level, which is a bad request and gets RPRT -1.
  EXPECT_EQ(rigctl::parse_request("l AF").what_level, level::other);
  EXPECT_EQ(rigctl::parse_request("l PREAMP").what_level, level::preamp);
  EXPECT_EQ(rigctl::parse_request("l ATT").what_level, level::att);
  // Zero switches the stage off and may be written as a decimal, since clients print levels that
  // way; the only other value accepted is the stage's single step, 14 for PREAMP and 10 for ATT.
  for (const char* valid : {"L PREAMP 14", "L PREAMP 0", "L ATT 10", "L ATT 0.0"}) {
    EXPECT_TRUE(rigctl::parse_request(valid).valid) << valid;
  }
  const request power = rigctl::parse_request("L RFPOWER 0.25");
  EXPECT_EQ(power.what_level, level::rfpower);
  EXPECT_DOUBLE_EQ(power.value, 0.25);
}

// Strings rather than character pointers, because one row is built at run time from 4000 repeated
// letters and the echo limit.
struct answer_case {
  std::string line;
  std::string answer;
};

// Answers that need nothing from the radio, in the form the library's 4.5 server gives them.
TEST(RigctlFormat, AnswersWithoutTheRadio) {
  // Three statuses appear: 0 for done, -1 for arguments that do not fit, -11 for something not
  // offered, including setting the read-only STRENGTH. The extended form echoes name and arguments
  // first, but chk_vfo, q and unknown commands have no echo. In ";\chk_vfo" the separator only
  // selects the labelled form, and the line still ends in a line feed.
  const answer_case cases[] = {
      {"\\chk_vfo", "1\n"},
      {"+\\chk_vfo", "ChkVFO: 1\n"},
      {";\\chk_vfo", "ChkVFO: 1\n"},
      {"\\get_lock_mode", "0\n"},
      {"+\\get_lock_mode", "get_lock_mode:\nLocked: 0\nRPRT 0\n"},
      {"q", "RPRT 0\n"},
      {"+q", "RPRT 0\n"},
      {"F abc", "RPRT -1\n"},
      {"+F abc", "set_freq: abc\nRPRT -1\n"},
      {";M FOO x", "set_mode: FOO x;RPRT -1\n"},
      {"+l", "get_level:\nRPRT -1\n"},
      {"l AF", "RPRT -11\n"},
      {"+l AF", "get_level: AF\nRPRT -11\n"},
      {"L STRENGTH 1", "RPRT -11\n"},
      {"+L STRENGTH 1", "set_level: STRENGTH 1\nRPRT -11\n"},
      {"\\dump_caps", "RPRT -11\n"},
      {"+zz", "RPRT -11\n"},
      // An invalid request repeats at most so much of what it was sent.
      {"+\\get_level " + std::string(4000, 'S'),
       "get_level: " + std::string(rigctl::max_echo, 'S') + "\nRPRT -11\n"},
      {"+F 10014060000", "set_freq: 10014060000\nRPRT -1\n"},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty result also fails here, so this checks both the text and that the request is
    // settled without asking the radio.
    EXPECT_EQ(rigctl::answer_without_radio(rigctl::parse_request(c.line)), c.answer);
  }
  // These must give no answer at all: a value here would mean that the client was answered, or
  // told a set was done, before the radio had been asked.
  for (const char* needs_radio : {"f",
                                  "F 7000000",
                                  "m",
                                  "M USB 0",
                                  "v",
                                  "V VFOA",
                                  "s",
                                  "S 1 VFOB",
                                  "t",
                                  "T 0",
                                  "l STRENGTH",
                                  "l RFPOWER",
                                  "L RFPOWER 0.5",
                                  "\\get_powerstat",
                                  "i",
                                  "I 14076500",
                                  "x",
                                  "X USB -1",
                                  "j",
                                  "J 100",
                                  "z",
                                  "Z 0"}) {
    EXPECT_EQ(rigctl::answer_without_radio(rigctl::parse_request(needs_radio)), std::nullopt)
        << needs_radio;
  }
}

TEST(RigctlFormat, ReadsAndSetsInEachForm) {
  // Parses the line first, so that the echo and the separator come from the real parser and only
  // the values are supplied by the test.
  const auto values = [](const char* line, std::vector<rigctl::answer_value> v) {
    return rigctl::format_values(rigctl::parse_request(line), v);
  };
  // The plain form drops the labels and the status and gives one value per line, which is why the
  // mode read further down is two bare lines.
  EXPECT_EQ(values("f", {{"Frequency", "14074000"}}), "14074000\n");
  EXPECT_EQ(values("+f", {{"Frequency", "14074000"}}), "get_freq:\nFrequency: 14074000\nRPRT 0\n");
  // The separator replaces the line feeds inside the answer, but the last one stays, so a client
  // reading by lines still finds the end.
  EXPECT_EQ(values(";f", {{"Frequency", "14074000"}}), "get_freq:;Frequency: 14074000;RPRT 0\n");
  EXPECT_EQ(values("|f", {{"Frequency", "14074000"}}), "get_freq:|Frequency: 14074000|RPRT 0\n");
  EXPECT_EQ(values(",f", {{"Frequency", "14074000"}}), "get_freq:,Frequency: 14074000,RPRT 0\n");
  EXPECT_EQ(values("m", {{"Mode", "USB"}, {"Passband", "2400"}}), "USB\n2400\n");
  EXPECT_EQ(values("+m", {{"Mode", "USB"}, {"Passband", "2400"}}),
            "get_mode:\nMode: USB\nPassband: 2400\nRPRT 0\n");
  EXPECT_EQ(values("+s", {{"Split", "0"}, {"TX VFO", "VFOA"}}),
            "get_split_vfo:\nSplit: 0\nTX VFO: VFOA\nRPRT 0\n");
  // An empty label prints the value alone, without a colon. Levels need this, as the level's name
  // is already in the echoed first line.
  EXPECT_EQ(values("+l STRENGTH", {{"", "-54"}}), "get_level: STRENGTH\n-54\nRPRT 0\n");
  EXPECT_EQ(values(";l RFPOWER", {{"", "0.250000"}}), "get_level: RFPOWER;0.250000;RPRT 0\n");

  // Sets and failures carry no values, so the answer is the status alone, after the echo if a
  // separator was given.
  const auto status = [](const char* line, int code) {
    return rigctl::format_status(rigctl::parse_request(line), code);
  };
  EXPECT_EQ(status("F 14060120", 0), "RPRT 0\n");
  EXPECT_EQ(status("+F 14060120", 0), "set_freq: 14060120\nRPRT 0\n");
  EXPECT_EQ(status(";F 14060120", 0), "set_freq: 14060120;RPRT 0\n");
  // A read that fails takes this path as well: the extended form still echoes the command, then
  // gives the error in place of values.
  EXPECT_EQ(status("+t", -11), "get_ptt:\nRPRT -11\n");
  EXPECT_EQ(status("f", -5), "RPRT -5\n");
}

TEST(RigctlFormat, StateBlockHasTheShapeTheClientReads) {
  // The dereference needs dump_state to be among the requests answered without the radio.
  const std::string plain = *rigctl::answer_without_radio(rigctl::parse_request("\\dump_state"));
  // The split below depends on the final line feed. Without it the last find would return npos,
  // end + 1 would wrap to 0, and the loop would start again from the beginning.
  ASSERT_TRUE(plain.ends_with("\ndone\n"));
  EXPECT_TRUE(plain.starts_with("1\n"));  // protocol 1
  // In the plain form the client stops at "done", so a status line after it would be left over and
  // taken as the answer to its next request.
  EXPECT_EQ(plain.find("RPRT"), std::string::npos);
  const std::string extended =
      *rigctl::answer_without_radio(rigctl::parse_request("+\\dump_state"));
  // The extended form wraps the very same block, between the echo and the status, and keeps its
  // own lines unchanged.
  EXPECT_EQ(extended, "dump_state:\n" + plain + "RPRT 0\n");

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < plain.size();) {
    const std::size_t end = plain.find('\n', start);
    lines.push_back(plain.substr(start, end - start));
    start = end + 1;
  }
  // Three numbers, then ranges and lists each ended by their zero line, then the ten
  // single-line items and the six masks.
  std::size_t i = 3;
  // Searches for the four end lines in order, each search starting just after the previous hit.
  // The lists may therefore grow or shrink without changing the test, and i finishes on the first
  // line after the last list.
  for (const char* list_end : {"0 0 0 0 0 0 0", "0 0 0 0 0 0 0", "0 0", "0 0"}) {
    while (i < lines.size() && lines[i] != list_end) ++i;
    // Stops the test if an end line is missing, since i would otherwise run past the lines and the
    // indexes built on it would be out of range.
    ASSERT_LT(i, lines.size()) << list_end;
    ++i;
  }
  // Twelve lines have to follow the lists: six single items and six masks. This keeps the fixed
  // offsets below inside the vector.
  ASSERT_GE(lines.size(), i + 12);
  const std::size_t masks = i + 6;
  // Base 16 takes the digits with or without a leading 0x.
  const unsigned long long get_level = std::stoull(lines[masks + 2], nullptr, 16);
  const unsigned long long set_level = std::stoull(lines[masks + 3], nullptr, 16);
  EXPECT_NE(get_level & 0x40000000ULL, 0U) << "STRENGTH readable";
  EXPECT_NE(get_level & 0x1000ULL, 0U) << "RFPOWER readable";
  EXPECT_NE(set_level & 0x1000ULL, 0U) << "RFPOWER settable";
  EXPECT_EQ(set_level & 0x40000000ULL, 0U) << "STRENGTH is not settable";
  EXPECT_NE(get_level & 0x4000ULL, 0U) << "KEYSPD readable";
  EXPECT_NE(set_level & 0x4000ULL, 0U) << "KEYSPD settable";
  // Two bits are tested at once, one for each level, so the result is compared with the whole
  // mask; a test for nonzero would pass with only one of them set.
  EXPECT_EQ(get_level & 0x3ULL, 0x3U) << "PREAMP and ATT readable";
  EXPECT_EQ(set_level & 0x3ULL, 0x3U) << "PREAMP and ATT settable";
  // The one step of each, the one a set must name.
  EXPECT_EQ(lines[masks - 2], std::to_string(rigctl::preamp_db) + " ");
  // The space belongs to the expected line: the step is written with a space after it, even when
  // it is the only one.
  EXPECT_EQ(lines[masks - 1], std::to_string(rigctl::attenuator_db) + " ");
  // From the end of the masks to the end, the block is made of key=value lines. The bound k + 1
  // leaves out the last line, which is "done".
  for (std::size_t k = masks + 6; k + 1 < lines.size(); ++k) {
    EXPECT_NE(lines[k].find('='), std::string::npos) << lines[k];
  }
  // The line feeds on both sides make this match a whole line, so a longer value such as 0x30
  // would not pass.
  EXPECT_NE(plain.find("\ntargetable_vfo=0x3\n"), std::string::npos);

  // The ranges a set is checked against are the ones advertised: receive 0.5 to 30 MHz, and
  // transmit in each band, in every mode the radio has, on both VFOs.
  EXPECT_EQ(lines[3], "500000.000000 30000000.000000 0xc8e -1 -1 0x3 0x1");
  std::size_t band = 0;
  for (std::size_t k = 5; lines[k] != "0 0 0 0 0 0 0"; ++k, ++band) {
    // Guards the index on the next line: a block with more ranges than the table stops the test
    // here instead of reading past its end.
    ASSERT_LT(band, rigctl::transmit_ranges().size());
    const auto& range = rigctl::transmit_ranges()[band];
    // The table holds whole Hz, so the six decimals that the block prints are added as text to
    // compare like with like.
    EXPECT_EQ(lines[k], std::to_string(range.low) + ".000000 " + std::to_string(range.high) +
                            ".000000 0xc8e 1000 15000 0x3 0x1");
  }
  // Without this count a block with too few bands would pass, as the loop checks only the lines it
  // finds.
  EXPECT_EQ(band, 9U);
}

// The filter chosen is the narrowest one at least as wide as the passband, numbered from 1. With
// 2400, 1800, 500 and 250, a passband of 501 does not fit in 500 and gives filter 2, while 500
// fits exactly and gives 3.
TEST(RigctlRadioTerms, FilterForPassband) {
  using widths = std::optional<int>[4];
  const widths reported = {2400, 1800, 500, 250};
  // Out of order and with a gap, so the choice cannot rest on position: 600 needs 1800, in slot 4,
  // and 3000 falls back to the widest, 2400, in slot 2. The empty slot has to be skipped without
  // shifting the numbers.
  const widths unordered = {500, 2400, std::nullopt, 1800};
  const widths none = {};
  const struct {
    // A reference, because an array member cannot be initialised from another array; the arrays
    // above outlive the table.
    const widths& known;
    int passband;
    std::optional<int> filter;
  } cases[] = {
      {reported, -1, std::nullopt},  // keep the filter
      {reported, 0, 1},              // the mode's normal filter
      {none, 0, 1},
      {reported, 2400, 1},
      {reported, 2000, 1},
      {reported, 1800, 2},
      {reported, 501, 2},
      {reported, 500, 3},
      {reported, 100, 4},
      {reported, 6000, 1},  // wider than any: the widest
      {unordered, 600, 4},
      {unordered, 3000, 2},
      {unordered, 1, 1},
      {none, 2400, std::nullopt},  // nothing known: the filter stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rigctl::filter_for(c.passband, c.known), c.filter) << c.passband;
  }
}

TEST(RigctlRadioTerms, MeterAndPowerScales) {
  // As the library's own K2 driver prints them for the same readings.
  EXPECT_EQ(rigctl::s_meter_db(0), -54);
  // Each meter step is worth 4 dB from a base of -54, so 5 gives -54 + 20 = -34 and 15 gives -54 +
  // 60 = 6.
  EXPECT_EQ(rigctl::s_meter_db(5), -34);
  EXPECT_EQ(rigctl::s_meter_db(15), 6);
  EXPECT_DOUBLE_EQ(rigctl::rfpower_level(75), 0.5);
  EXPECT_DOUBLE_EQ(rigctl::rfpower_level(0), 0.0);
  // Full scale is 150, so 75 is 0.5, and a reading above it is held at 1.0 to keep the level
  // within the range that a set accepts.
  EXPECT_DOUBLE_EQ(rigctl::rfpower_level(250), 1.0);
  EXPECT_EQ(rigctl::power_setting(0.2), 30);
  EXPECT_EQ(rigctl::power_setting(1.0), 150);
  // Each setting has to survive the trip through a fraction and back. Many of them, such as 1/150,
  // have no exact binary form, so the way back must absorb the small error and not drop a step.
  for (int setting = 0; setting <= 150; ++setting) {
    EXPECT_EQ(rigctl::power_setting(rigctl::rfpower_level(setting)), setting);
  }
}

}  // namespace
}  // namespace k2term
