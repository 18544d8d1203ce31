// The serial line's parts where a unit test pins a fault down more sharply than a run of the
// whole program: the reply framing, the device checks and settings, whole commands on a line
// that stalls part way, and the reader across reads and a hang-up.
#include "line/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/write_all.h"
#include "controller/controller.h"
#include "line/reply_framer.h"
#include "line/serial_device.h"

namespace {

using namespace k2term;

// Feeds bytes one at a time and collects the replies the framer hands over.
std::vector<std::string> frame(reply_framer& framer, const std::string& bytes) {
  std::vector<std::string> replies;
  for (const char c : bytes) {
    if (framer.take(static_cast<unsigned char>(c))) replies.push_back(framer.text());
  }
  return replies;
}

TEST(ReplyFramer, ReplySplitAtEveryByteBoundaryArrivesWhole) {
  const std::string stream = "FA00007040000;MD3;FW040031;";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    reply_framer framer;
    auto replies = frame(framer, stream.substr(0, cut));
    const auto rest = frame(framer, stream.substr(cut));
    replies.insert(replies.end(), rest.begin(), rest.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"FA00007040000", "MD3", "FW040031"}))
        << "split after " << cut << " bytes";
  }
}

TEST(ReplyFramer, NulIsSkippedAndKeepsTheReplyBeingGathered) {
  reply_framer framer;
  EXPECT_EQ(frame(framer, std::string("M\0D\0"
                                      "3;\0;",
                                      8)),
            (std::vector<std::string>{"MD3", ""}));
}

TEST(ReplyFramer, EightBitBytesAreDataAndCrLfStayInTheReply) {
  reply_framer framer;
  const std::string ds = "DS\xb0\x31\xb2\x33\x34\x35\x36\x37\x80\x81;\r\nMD2;";
  const auto replies = frame(framer, ds);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], ds.substr(0, 12));
  EXPECT_EQ(replies[1], "\r\nMD2");
}

TEST(ReplyFramer, OverlongReplyIsCutAtTheCapAndTheNextReplyIsWhole) {
  reply_framer framer;
  const std::string data(150, '7');
  auto replies = frame(framer, "IF" + data + ";");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "IF" + data) << "150 data characters fit under the cap";
  EXPECT_FALSE(framer.was_cut());

  replies = frame(framer, std::string(10000, 'x') + ";MD3;");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], std::string(reply_framer::max_reply, 'x'));
  EXPECT_EQ(replies[1], "MD3");
}

TEST(ReplyFramer, MegabytesWithoutSemicolonKeepMemoryFlat) {
  reply_framer framer;
  for (int i = 0; i < 64 * 1024 * 1024; ++i) framer.take('Z');
  EXPECT_LE(framer.text().capacity(), 2 * reply_framer::max_reply);
  EXPECT_TRUE(framer.take(';'));
  EXPECT_TRUE(framer.was_cut());
}

// A pty stands in for the serial device: the controller's side is the slave.
struct pty_pair {
  int master = -1;
  int slave = -1;
  std::string path;
  pty_pair() {
    char name[64] = {};
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    EXPECT_EQ(configure_radio_line(slave), 0);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  }
  ~pty_pair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  std::string drain(std::size_t want) const {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Waits until the count of bytes waiting to be read on `slave` satisfies `done`. The pty moves
// written bytes across in a kernel work item and gives no event for a count, so this looks
// every millisecond; the deadline only bounds a failure.
bool queued_becomes(int slave, bool (*done)(int)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int n = -1;
    if (ioctl(slave, FIONREAD, &n) != 0) return false;
    if (done(n)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SerialLine, GathersRepliesAcrossReadsAndReportsTheHangUp) {
  pty_pair pty;
  serial_line line(pty.path, greeting());
  line.adopt(dup(pty.slave));
  ASSERT_EQ(write(pty.master, "FA0000704", 9), 9);
  // The rest is written only once the first part has left the slave's queue, that is once
  // the reader has read it: so the reply really is gathered across two reads.
  ASSERT_TRUE(queued_becomes(pty.slave, [](int n) { return n == 9; }));
  std::thread late([&] {
    EXPECT_TRUE(queued_becomes(pty.slave, [](int n) { return n == 0; }));
    EXPECT_EQ(write(pty.master, "0000;FT0;", 9), 9);
  });
  EXPECT_EQ(line.next_reply(), "FA00007040000");
  EXPECT_EQ(line.next_reply(), "FT0");
  late.join();
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(line.next_reply(), std::nullopt);
  EXPECT_FALSE(line.up());
  EXPECT_EQ(line.write_command("SW01;"), serial_line::sent::lost);
}

// Every text given to the line is counted, whoever gives it: a text sent "right after" another
// goes only while nothing has gone between, so that the network port can tell a refusal that
// came after its set is the set's own, a key's command sent meanwhile included.
TEST(SerialLine, CountsEveryTextAndSendsOneAfterAnotherOnlyWithNothingBetween) {
  pty_pair pty;
  serial_line line(pty.path, greeting());
  line.adopt(dup(pty.slave));
  const std::uint64_t start = line.texts_written();
  EXPECT_EQ(line.write_command("ID;"), serial_line::sent::whole);  // the port's marker
  EXPECT_EQ(line.texts_written(), start + 1);
  EXPECT_EQ(line.write_command_after("FA00007040000;ID;", start + 1), serial_line::sent::whole);
  EXPECT_EQ(line.write_command("SW01;"), serial_line::sent::whole);  // a key's command
  EXPECT_EQ(line.write_command_after("FB00007040000;ID;", start + 2), std::nullopt)
      << "a key's command went between, and the text went anyway";
  const std::string_view greeting_texts[] = {"AI2;", "K22;"};
  line.write_commands(greeting_texts);
  EXPECT_EQ(line.texts_written(), start + 5);
  char got[64] = {};
  ASSERT_TRUE(queued_becomes(pty.master, [](int n) { return n == 33; }));
  ASSERT_EQ(read(pty.master, got, sizeof got), 33);
  EXPECT_EQ(std::string(got), "ID;FA00007040000;ID;SW01;AI2;K22;");
}

// Whatever the line does to a command part way, the radio only ever reads whole commands: the
// rest of one cut short goes before any other, and those that find no room are dropped whole.
TEST(SerialLine, ACommandCutShortIsFinishedBeforeAnyOtherAndNothingIsJoined) {
  pty_pair pty;
  serial_line line(pty.path, greeting());
  line.adopt(dup(pty.slave));
  std::thread reader([&] {
    while (line.next_reply()) {
    }
  });
  // Nobody reads the radio's end: the pseudo-terminal's buffer fills, and the write that meets
  // its end goes only part way.
  const std::string filler = "FA00014060120;";
  std::vector<serial_line::sent> results;
  for (int i = 0; i < 20000 && (results.empty() || results.back() == serial_line::sent::whole);
       ++i) {
    results.push_back(line.write_command(filler));
  }
  ASSERT_NE(results.back(), serial_line::sent::whole) << "the line never filled";
  const bool cut_short = results.back() == serial_line::sent::held;
  EXPECT_TRUE(cut_short) << "the buffer's end fell between two commands";
  // The pseudo-terminal moves bytes across in a kernel work item of its own, so the line may
  // take a little more before it stops for good: each command then either goes whole, after
  // the rest of the one cut short, or is dropped whole. None goes in part or out of order.
  std::size_t after = 0;
  serial_line::sent last = serial_line::sent::whole;
  for (int i = 0; i < 20000 && last != serial_line::sent::stalled; ++i) {
    last = line.write_command("SW01;");
    if (last == serial_line::sent::whole || last == serial_line::sent::held) ++after;
  }
  EXPECT_EQ(last, serial_line::sent::stalled) << "a full line drops a command whole";
  // Once the line moves, what was cut short goes out without another command to push it.
  const std::size_t whole = results.size() - (cut_short ? 0 : 1);
  const std::string want = [&] {
    std::string w;
    for (std::size_t i = 0; i < whole; ++i) w += filler;
    for (std::size_t i = 0; i < after; ++i) w += "SW01;";
    return w;
  }();
  const std::string got = pty.drain(want.size());
  EXPECT_EQ(got.size(), want.size());
  const auto differs = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_EQ(differs.first, got.end()) << "at byte " << (differs.first - got.begin());
  EXPECT_EQ(line.write_command("SW03;"), serial_line::sent::whole);
  EXPECT_EQ(pty.drain(5), "SW03;");
  close(pty.master);
  pty.master = -1;
  reader.join();
}

TEST(WriteAll, WaitsForTheLineInsteadOfCuttingACommand) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  const std::string big(3 * 65536, 'U');  // several times what the pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[512];
    while (got.size() < big.size()) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  const write_result w = write_all(pipe_fds[1], big, 5000);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(w.written, big.size());
  reader.join();
  EXPECT_EQ(got, big);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(WriteAll, GivesUpAtOnceOnADeviceThatHasGone) {
  pty_pair pty;
  close(pty.master);
  pty.master = -1;
  const write_result w = write_all(pty.slave, "SW01;", 250);
  EXPECT_NE(w.error, 0);
  EXPECT_NE(w.error, EAGAIN);
}

TEST(SerialDevice, SetsTheRadioLine) {
  pty_pair pty;
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B4800);
  EXPECT_EQ(cfgetispeed(&t), B4800);
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | HUPCL | CREAD | CLOCAL),
            static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Only a serial device is ever the radio's line: the pseudo-terminal multiplexer hands out a
// terminal on every open, and a master is one too, but neither is a line to a radio.
TEST(SerialDevice, RefusesWhatIsNoSerialLine) {
  pty_pair pty;
  const std::string master_path = "/proc/self/fd/" + std::to_string(pty.master);
  for (const std::string& path :
       {std::string("/dev/ptmx"), master_path, std::string("/dev/null"), std::string("/")}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(open_radio_line(path.c_str()), -1);
    EXPECT_EQ(errno, ENOTTY);
  }
  const int fd = open_radio_line(pty.path.c_str());
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
}

}  // namespace
