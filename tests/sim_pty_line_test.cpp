// The pseudo-terminal itself: how the controller finds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include "sim/pty_line.h"
#include "sim/unique_fd.h"

namespace {

using k2sim::pty_line;
using k2sim::unique_fd;

// Opens the slave by its path, as a controller would, and reads back the settings it starts with:
// 4800 baud, 8 data bits, 2 stop bits, and no echo, line editing or character translation.
TEST(SimPtyLine, SlaveStartsRawAtTheRadiosLineSettings) {
  pty_line line;
  // O_NOCTTY keeps the slave from becoming the test's controlling terminal.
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

}  // namespace
