// The keyer's text and the keyer protocol's datagrams, as pure functions: what loggers send,
// measured from tlf, and what a careless or hostile sender might.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cw/cwdaemon_protocol.h"
#include "cw/morse_text.h"

namespace {

using k2term::morse_text;
using k2term::read_morse_text;
using k2term::speed_marks;
using change = morse_text::speed_change;

struct text_case {
  std::string given;
  speed_marks marks;
  std::string characters;
  std::vector<change> changes;
  bool ends_line;
};

TEST(MorseText, KeepsWhatTheKeyerSendsAndTurnsSpeedMarksIntoChangesAtTheirPlace) {
  static const char junk[] = "K;\x1b\x01\x7f\xff~<>!&^\"'\0E";
  const text_case cases[] = {
      {"CQ TEST DE N0CALL N0CALL\n", speed_marks::on, "CQ TEST DE N0CALL N0CALL", {}, true},
      // tlf's exchange: the report faster, then back.
      {"DL1ABC ++5NN--001\n", speed_marks::on, "DL1ABC 5NN001", {{7, 4}, {10, -4}}, true},
      {"QRZ? de", speed_marks::on, "QRZ? DE", {}, false},
      {"+-+-CQ", speed_marks::on, "CQ", {}, false},
      {"CQ+++", speed_marks::on, "CQ", {{2, 6}}, false},
      {"a-b", speed_marks::off, "A-B", {}, false},
      // AR as loggers write it; the radio's keyer sends it as "+".
      {"QSL*", speed_marks::on, "QSL+", {}, false},
      // A line end inside the text parts words; several in a row are one.
      {"CQ\r\nDE\n\nK", speed_marks::on, "CQ DE K", {}, false},
      {"CQ \nDE", speed_marks::on, "CQ DE", {}, false},
      // Nothing but keyer text comes out: no command end, no control or 8-bit byte, no
      // prosign the keyer lacks, no half space.
      {std::string(junk, sizeof junk - 1), speed_marks::on, "KE", {}, false},
      {"", speed_marks::on, "", {}, false},
      {"\n", speed_marks::on, "", {}, true},
  };
  for (const text_case& c : cases) {
    const morse_text got = read_morse_text(c.given, c.marks);
    EXPECT_EQ(got.characters, c.characters) << c.given;
    EXPECT_EQ(got.speed_changes, c.changes) << c.given;
    EXPECT_EQ(got.ends_line, c.ends_line) << c.given;
  }
}

TEST(MorseText, LengthsAreTheKeyersOwn) {
  // PARIS and a word space: fifty dots, the speed's definition.
  int paris = 0;
  for (const char c : std::string("PARIS ")) paris += k2term::morse_units(c);
  EXPECT_EQ(paris, 50);
  EXPECT_EQ(k2term::morse_units('E'), 4);
  EXPECT_EQ(k2term::morse_units(';'), 0);
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(k2term::sendable(ch), k2term::morse_units(ch) > 0) << c;
  }
}

using k2term::cwdaemon_request;
using kind = cwdaemon_request::kind;

struct datagram_case {
  std::string datagram;
  kind what;
  int wpm = 0;
  std::string reply = {};
};

TEST(CwdaemonProtocol, EachRequestAsLoggersSendIt) {
  const std::string esc = "\x1b";
  const datagram_case cases[] = {
      // tlf 1.4.1 at start, and its keys.
      {esc + "0", kind::reset},
      {esc + "3600", kind::ignored},
      {esc + "g70", kind::ignored},
      {esc + "224", kind::speed, 24},
      {esc + "70", kind::ignored},
      {esc + "d0", kind::ignored},
      {esc + "226", kind::speed, 26},
      {esc + "4", kind::abort},
      {esc + "c6", kind::ignored},
      {esc + "a1", kind::ignored},
      {esc + "a0", kind::ignored},
      // Speeds are clamped to the radio's 9 to 50; blanks and a line end around them do
      // no harm; a malformed one is ignored.
      {esc + "2 30\r\n", kind::speed, 30},
      {esc + "260", kind::speed, 50},
      {esc + "25", kind::speed, 9},
      {esc + "2-3", kind::speed, 9},
      {esc + "299999999999999999999", kind::speed, 50},
      {esc + "2", kind::ignored},
      {esc + "2fast", kind::ignored},
      {esc + "224x", kind::ignored},
      // The reply request carries its text back, bounded.
      {esc + "hcat", kind::reply, 0, "cat"},
      {esc + "h", kind::reply, 0, ""},
      {esc + "h" + std::string(5000, 'x'), kind::reply, 0,
       std::string(k2term::max_reply_text, 'x')},
      // Exit never ends the program; the rest do not apply to this radio.
      {esc + "5", kind::ignored},
      {esc + "6", kind::ignored},
      {esc + "8null", kind::ignored},
      {esc + "e1000", kind::ignored},
      {esc + "fn", kind::ignored},
      {esc + "z", kind::ignored},
      {esc, kind::ignored},
  };
  for (const datagram_case& c : cases) {
    const cwdaemon_request got = k2term::read_cwdaemon_datagram(c.datagram);
    EXPECT_EQ(got.what, c.what) << c.datagram.substr(1);
    EXPECT_EQ(got.wpm, c.wpm) << c.datagram.substr(1);
    EXPECT_EQ(got.reply, c.reply) << c.datagram.substr(1, 20);
    if (c.datagram.size() > 1) {
      EXPECT_EQ(got.letter, c.datagram[1]);
    }
  }
}

TEST(CwdaemonProtocol, ADatagramWithoutEscapeIsTextWithItsSpeedMarks) {
  const cwdaemon_request got = k2term::read_cwdaemon_datagram("dl1abc ++5nn--001\n");
  EXPECT_EQ(got.what, kind::text);
  EXPECT_EQ(got.text, read_morse_text("DL1ABC ++5NN--001\n", speed_marks::on));
  EXPECT_EQ(got.letter, 0);
  // An escape inside a text is no request, and is not sent.
  EXPECT_EQ(k2term::read_cwdaemon_datagram("CQ\x1b"
                                           "4")
                .text.characters,
            "CQ4");
}

}  // namespace
