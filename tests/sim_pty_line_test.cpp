// The pseudo-terminal itself: how the controller finds it, and its exclusive hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <optional>

#include "sim/controller_end.h"
#include "sim/pty_line.h"
#include "sim/unique_fd.h"

namespace {

using k2sim::controller_end;
using k2sim::pty_line;
using k2sim::unique_fd;

bool exclusive(int fd) {
  int flag = -1;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &flag), 0);
  return flag != 0;
}

TEST(SimPtyLine, SlaveStartsRawAtTheRadiosLineSettings) {
  pty_line line;
  const unique_fd slave(::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(slave.get(), 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(slave.get(), &settings), 0);
  EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B4800));
  EXPECT_NE(settings.c_cflag & CSTOPB, 0U);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0U);
  EXPECT_EQ(settings.c_iflag & (IXON | ICRNL | ISTRIP), 0U);
  EXPECT_EQ(settings.c_oflag & OPOST, 0U);
}

TEST(SimPtyLine, ExclusiveHoldEndsOnlyWithItsController) {
  pty_line line;
  const unique_fd watcher(::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(watcher.get(), 0);
  std::optional<controller_end> k2term(std::in_place, line.slave_path());
  ASSERT_TRUE(exclusive(watcher.get()));
  EXPECT_FALSE(line.release_abandoned_exclusivity());
  EXPECT_TRUE(exclusive(watcher.get()));
  k2term.reset();
  EXPECT_TRUE(exclusive(watcher.get()));
  EXPECT_TRUE(line.release_abandoned_exclusivity());
  EXPECT_FALSE(exclusive(watcher.get()));
  EXPECT_FALSE(line.release_abandoned_exclusivity());
}

}  // namespace
