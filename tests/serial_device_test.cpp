// What the program says about a device it cannot use, and which devices it never takes for the
// radio's line: the machine's own terminals are refused before anything is changed on them; a
// missing device is told with the serial devices that are there; a device the user may not
// open with its owner, group and mode, and advice only where advice helps.
#include "line/serial_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace k2term;

struct fake_dev {
  std::string path;
  fake_dev() {
    std::string pattern = testing::TempDir() + "k2term-dev-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~fake_dev() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // A test cannot make device nodes: the scan goes by name, so a file stands for each.
  void add(const std::string& name) const { std::ofstream(path + "/" + name).flush(); }
  void add_by_id(const std::string& name, const std::string& target) const {
    std::filesystem::create_directories(path + "/serial/by-id");
    std::filesystem::create_symlink(target, path + "/serial/by-id/" + name);
  }
};

TEST(SerialDevice, ListsTheUsbSerialDevicesWithTheNamesThatSayWhichIsWhich) {
  fake_dev dev;
  for (const char* name : {"ttyUSB1", "ttyUSB0", "ttyACM0", "ttyS0", "tty1", "console", "null"}) {
    dev.add(name);
  }
  dev.add_by_id("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB1");
  dev.add_by_id("usb-Gone_Adapter-if00", "../../ttyUSB5");
  const std::string& d = dev.path;
  EXPECT_EQ(
      serial_devices_in(d),
      (std::vector<std::string>{
          d + "/ttyACM0", d + "/ttyUSB0",
          d + "/ttyUSB1 (" + d + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0)",
          d + "/serial/by-id/usb-Gone_Adapter-if00"}));
}

// The missing device's message names what is there instead of repeating what was typed.
TEST(SerialDevice, AMissingDeviceIsToldWithTheDevicesThatAreThere) {
  fake_dev dev;
  const std::string& d = dev.path;
  const std::string typed = d + "/ttyUSB0";
  EXPECT_EQ(open_failure_text(typed, ENOENT, d),
            "cannot open " + typed + ": No such file or directory (there is no " + d +
                "/ttyUSB*, " + d + "/ttyACM* or " + d +
                "/serial/by-id/*: is the radio's cable plugged in?)");

  dev.add("ttyUSB1");
  dev.add("ttyACM0");
  EXPECT_EQ(open_failure_text(typed, ENOENT, d),
            "cannot open " + typed + ": No such file or directory (serial devices here: " + d +
                "/ttyACM0, " + d + "/ttyUSB1)");
  EXPECT_EQ(open_failure_text(d + "/notes.txt", ENOTTY, d),
            d + "/notes.txt is not a serial device (serial devices here: " + d + "/ttyACM0, " + d +
                "/ttyUSB1)");

  for (int i = 2; i < 12; ++i) dev.add("ttyUSB" + std::to_string(i));
  const std::string many = open_failure_text(typed, ENOENT, d);
  EXPECT_TRUE(many.ends_with(", and 4 more)")) << many;
}

// What the program says to a user who may not open the device: its owner, group and mode
// always; the group to join only when joining would let the user in; "log in again" when the
// user was added to the group after this login began.
TEST(SerialDevice, PermissionDeniedSaysWhoMayOpenItAndAdvisesOnlyWhereItHelps) {
  struct row {
    const char* what;
    device_access access;
    std::string advice;
  };
  const device_access root_only{"root", "root", 0, 0, 0600, "pat", false, false};
  const device_access dialout{"root", "dialout", 0, 20, 0660, "pat", false, false};
  const std::vector<row> rows = {
      {"root's alone", root_only, "owner root, group root, mode 0600: only root may open it"},
      {"not in the group", dialout,
       "owner root, group dialout, mode 0660: add your user to the dialout group (sudo adduser "
       "pat dialout), then log in again"},
      {"added after this login began",
       {"root", "dialout", 0, 20, 0660, "pat", true, false},
       "owner root, group dialout, mode 0660: you are in the dialout group, but this login is "
       "older than that: log in again"},
      {"another distribution's group",
       {"root", "uucp", 0, 14, 0660, "pat", false, false},
       "owner root, group uucp, mode 0660: add your user to the uucp group (sudo adduser pat "
       "uucp), then log in again"},
      {"the group may only write",
       {"pat", "tty", 1000, 5, 0620, "sam", false, false},
       "owner pat, group tty, mode 0620: only root and pat may open it"},
      {"nobody's",
       {"pat", "tty", 1000, 5, 0000, "pat", false, true},
       "owner pat, group tty, mode 0000: only root may open it"},
      {"the root group",
       {"root", "root", 0, 0, 0660, "pat", false, false},
       "owner root, group root, mode 0660: only root and the root group may open it"},
      {"in the group already",
       {"root", "dialout", 0, 20, 0660, "pat", true, true},
       "owner root, group dialout, mode 0660: the modes let you in, so something else refuses "
       "it (a security module, or a file system mounted nodev)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(permission_advice(r.access), r.advice);
  }
}

TEST(SerialDevice, ReadsTheOwnerGroupAndModeOfTheDeviceItCouldNotOpen) {
  fake_dev dev;
  const std::string file = dev.path + "/ttyUSB0";
  dev.add("ttyUSB0");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const auto access = read_device_access(file);
  ASSERT_TRUE(access);
  struct stat found {};
  ASSERT_EQ(::stat(file.c_str(), &found), 0);
  EXPECT_EQ(access->owner_id, found.st_uid);
  EXPECT_EQ(access->group_id, found.st_gid);
  EXPECT_EQ(access->mode, 0600u);
  EXPECT_TRUE(access->login_in_group) << "the file's group is this login's own";
  EXPECT_FALSE(read_device_access(dev.path + "/ttyUSB9"));
}

// The terminals of the machine are known by their device numbers, whatever their names.
TEST(SerialDevice, KnowsTheMachinesOwnTerminalsFromTheSerialPorts) {
  struct row {
    unsigned major_number, minor_number;
    bool machine;
    const char* name;
  };
  for (const row& r : std::vector<row>{{5, 0, true, "/dev/tty"},
                                       {5, 1, true, "/dev/console"},
                                       {4, 0, true, "/dev/tty0"},
                                       {4, 1, true, "/dev/tty1"},
                                       {4, 63, true, "/dev/tty63"},
                                       {4, 64, false, "/dev/ttyS0"},
                                       {4, 95, false, "/dev/ttyS31"},
                                       {188, 0, false, "/dev/ttyUSB0"},
                                       {166, 0, false, "/dev/ttyACM0"},
                                       {136, 3, false, "/dev/pts/3"},
                                       {5, 3, false, "/dev/ttyprintk"}}) {
    EXPECT_EQ(is_machine_terminal(r.major_number, r.minor_number), r.machine) << r.name;
  }
}

// Refused on a look at the name, before the device is opened, and through a link too.
TEST(SerialDevice, RefusesTheConsoleTheTerminalAndTheVirtualConsoles) {
  const std::string link = testing::TempDir() + "k2term-console-" + std::to_string(::getpid());
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/dev/console", link.c_str()), 0);
  std::vector<std::string> paths = {"/dev/console", "/dev/tty", link};
  for (const char* vt : {"/dev/tty0", "/dev/tty1", "/dev/tty63"}) {
    if (::access(vt, F_OK) == 0) paths.emplace_back(vt);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    errno = 0;
    const int fd = open_radio_line(path.c_str());
    if (fd >= 0) {
      ::ioctl(fd, TIOCNXCL);
      ::close(fd);
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOTTY) << std::strerror(errno);
  }
  ::unlink(link.c_str());
  EXPECT_TRUE(open_failure_text("/dev/console", ENOTTY)
                  .starts_with("/dev/console is the system console, not a serial device ("));
  EXPECT_TRUE(open_failure_text("/dev/tty", ENOTTY)
                  .starts_with("/dev/tty is the terminal k2term runs in, not the radio's line ("));
}

}  // namespace
