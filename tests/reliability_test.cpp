// Reliability of the real k2term: a serial adapter that is pulled out and plugged back in, and
// a radio that only one program may drive at a time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rig.h"

namespace {

using k2rig::kStartupCommands;

using k2rig::describe;
using k2rig::exit_status;
using k2rig::in;
using k2rig::k2term_process;
using k2rig::serial_line;

constexpr std::string_view kF1 = "\x1bOP";
constexpr std::string_view kExitKeys = "\x1bx";
constexpr std::string_view kOpenFailureStdout =
    "\nProgram Start\nUnable to open the serial port\nexit ...\n";

// A directory of this test's own, so parallel tests never share a device name.
class temp_dir {
 public:
  temp_dir() {
    std::string templ = testing::TempDir() + "k2term-rel-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
    path_ = templ;
  }
  ~temp_dir() {
    for (const std::string& name : made_) ::unlink(name.c_str());
    ::rmdir(path_.c_str());
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // A path inside the directory, removed with it.
  std::string file(const std::string& name) {
    made_.push_back(path_ + "/" + name);
    return made_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> made_;
};

// The K2's line as the program must leave it: 4800 baud 8N2, raw, reads that never wait.
void expect_k2_line(const termios& t) {
  EXPECT_EQ(cfgetospeed(&t), B4800);
  EXPECT_TRUE(cfgetispeed(&t) == B4800 || cfgetispeed(&t) == B0) << cfgetispeed(&t);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  for (tcflag_t on : std::initializer_list<tcflag_t>{CSTOPB, CREAD, CLOCAL})
    EXPECT_TRUE(t.c_cflag & on) << std::oct << on;
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Waits for `block` as consecutive stdout lines starting at or after `from`; returns the index
// just past it, or nullopt (with a failure) when it did not come whole.
std::optional<std::size_t> expect_block(k2term_process& k2, const std::vector<std::string>& block,
                                        std::size_t from) {
  const auto first = k2.wait_for_line(block.front(), in(), from);
  if (!first) {
    ADD_FAILURE() << "no \"" << block.front() << "\" after line " << from << ":\n"
                  << k2.stdout_text();
    return std::nullopt;
  }
  const std::size_t end = *first + block.size();
  k2.wait_for_line_matching([](const std::string&) { return true; }, in(), end - 1);
  const auto lines = k2.lines();
  if (lines.size() < end || !std::equal(block.begin(), block.end(), lines.begin() + *first)) {
    ADD_FAILURE() << "display not whole at line " << *first << ":\n" << k2.stdout_text();
    return std::nullopt;
  }
  return end;
}

void expect_clean_exit(k2term_process& k2) {
  k2.send_keys(kExitKeys);
  const exit_status s = k2.wait_exit(in());
  EXPECT_TRUE(s.exited && s.code == 0) << describe(s) << "\n" << k2.stdout_text();
  EXPECT_EQ(k2.lines().back(), "Program exit");
  EXPECT_TRUE(k2rig::same_settings(k2.keyboard_settings(), k2.keyboard_settings_at_start()))
      << describe(k2.keyboard_settings());
}

// A USB adapter goes away and comes back under the same name (a udev link here). The program
// must notice, keep the keys alive meanwhile, then pick the line up again on its own, set up
// as at the start, and do it more than once. What it knew of the radio is from before the
// loss, when the radio may have been retuned, so the display waits for the radio's new word,
// and the radio is only asked for it: a glitch of the cable changes nothing on the radio.
TEST(K2termLineLoss, TheDeviceComesBackByItselfAsAtTheStartAndShowsOnlyWhatTheRadioSaysSince) {
  temp_dir dir;
  const std::string link = dir.file("k2");
  auto line = std::make_unique<serial_line>();
  line->link_as(link);

  k2term_process k2({link});
  ASSERT_EQ(line->read_exact(kStartupCommands.size(), in()), kStartupCommands);
  ASSERT_TRUE(k2.wait_for_key_mode(in())) << k2.stdout_text() << k2.stderr_text();
  const termios first_settings = line->settings();
  expect_k2_line(first_settings);

  // Split operation, so the display shows both VFOs and whose role is whose.
  line->write("MD3;FA00007040000;FB00014060120;FR0;FT1;");
  const std::vector<std::string> display = {"7040.00 Khz. VFO A Receive ",
                                            "14060.12 Khz. VFO B Transmit ", ""};
  ASSERT_TRUE(k2.wait_for_line("CW", in())) << k2.stdout_text();
  auto next = expect_block(k2, display, 0);
  ASSERT_TRUE(next);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("return " + std::to_string(round));
    // Unplugged: the device and its name go together, so no other pty can be opened by mistake.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    line->hang_up();
    const auto lost = k2.wait_for_line("Serial port lost", in(), *next);
    ASSERT_TRUE(lost) << k2.stdout_text();

    // Keys still work while the radio is gone; their commands have nowhere to go. "c" comes
    // first, so once "Band UP" is out both keys were taken while the line was down.
    k2.send_keys("cB");
    const auto band = k2.wait_for_line("Band UP", in(), *lost);
    ASSERT_TRUE(band) << k2.stdout_text();

    line = std::make_unique<serial_line>();
    line->link_as(link);
    const auto back = k2.wait_for_line("Port initialized", in(), *band);
    ASSERT_TRUE(back) << k2.stdout_text();
    EXPECT_EQ(line->read_exact(k2rig::kQuietGreeting.size(), in()), k2rig::kQuietGreeting);
    // The next bytes after the greeting are the S-meter request: nothing typed while the line
    // was down (MD3;, SW01;) was kept for the new line.
    k2.send_keys("s");
    EXPECT_EQ(line->read_until(";", in()), "BG;");
    EXPECT_TRUE(k2rig::same_settings(line->settings(), first_settings))
        << "now:   " << describe(line->settings()) << "\nfirst: " << describe(first_settings);
    expect_k2_line(line->settings());

    line->write("MD2;");
    const auto usb = k2.wait_for_line("USB", in(), *back);
    ASSERT_TRUE(usb) << k2.stdout_text();
    // F1 shows no figure from before the loss: only the display's closing empty line.
    k2.send_keys(kF1);
    const auto empty = expect_block(k2, {""}, *usb);
    ASSERT_TRUE(empty);
    line->write("FA00007040000;FB00014060120;FR0;FT1;");
    next = expect_block(k2, display, *empty);
    ASSERT_TRUE(next);
    k2.send_keys(kF1);
    next = expect_block(k2, display, *next);
    ASSERT_TRUE(next);
  }
  expect_clean_exit(k2);
  EXPECT_EQ(k2.stderr_text(), "");
  // Each loss is told once and each return once.
  const auto lines = k2.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Serial port lost"), 2) << k2.stdout_text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Port initialized"), 3) << k2.stdout_text();
}

// A second k2term on a radio already in use, under the same name or another one for the same
// device, is turned away before it touches the line; the first one carries on undisturbed.
// (A lock held by some other program is covered with the start-up tests.)
TEST(K2termOneProgramPerRadio, ASecondK2termIsTurnedAwayAndTheFirstCarriesOn) {
  temp_dir dir;
  serial_line line;
  const std::string alias = dir.file("radio");
  line.link_as(alias);

  k2term_process first({line.path()});
  ASSERT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  ASSERT_TRUE(first.wait_for_key_mode(in())) << first.stdout_text() << first.stderr_text();
  const termios settled = line.settings();

  std::size_t seen = 0;
  for (const std::string& device : {line.path(), alias}) {
    SCOPED_TRACE(device);
    k2term_process second({device});
    const exit_status s = second.wait_exit(in());
    EXPECT_TRUE(s.exited && s.code == 255) << describe(s);
    EXPECT_EQ(second.stdout_text(), kOpenFailureStdout);
    EXPECT_NE(second.stderr_text().find("in use"), std::string::npos) << second.stderr_text();
    EXPECT_TRUE(
        k2rig::same_settings(second.keyboard_settings(), second.keyboard_settings_at_start()));

    EXPECT_TRUE(k2rig::same_settings(line.settings(), settled)) << describe(line.settings());
    line.write("MD3;");
    const auto cw = first.wait_for_line("CW", in(), seen);
    ASSERT_TRUE(cw) << first.stdout_text();
    seen = *cw + 1;
    // The first program's request is the next thing on the line: the second sent nothing.
    first.send_keys("s");
    EXPECT_EQ(line.read_until(";", in()), "BG;");
  }
  expect_clean_exit(first);
  EXPECT_EQ(first.stderr_text(), "");

  // The claim ends with the program: the next one gets the radio.
  k2term_process next({alias});
  EXPECT_EQ(line.read_exact(kStartupCommands.size(), in()), kStartupCommands);
  ASSERT_TRUE(next.wait_for_key_mode(in())) << next.stdout_text() << next.stderr_text();
  expect_clean_exit(next);
}

}  // namespace
