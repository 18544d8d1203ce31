#include "line/serial_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#ifndef K2TERM_SERIAL_PORT
#define K2TERM_SERIAL_PORT "/dev/ttyS0"
#endif

namespace k2term {

namespace {

// /dev/ptmx (and /dev/pts/ptmx) hand out a new pseudo-terminal master on every open: a
// terminal, but never the radio's line. Recognised before the open, so none is made.
bool is_pty_multiplexer(const struct stat& found) {
  return S_ISCHR(found.st_mode) && major(found.st_rdev) == 5 && minor(found.st_rdev) == 2;
}

// The terminal the program runs in, under whatever name: its keyboard is read from it, and as
// the radio's line it would be set to 4800 baud raw under the operator.
bool is_own_terminal(const struct stat& found) {
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    struct stat own {};
    if (::fstat(std_fd, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == found.st_rdev &&
        ::isatty(std_fd) == 1)
      return true;
  }
  return false;
}

bool is_machine_terminal_device(const struct stat& found) {
  return S_ISCHR(found.st_mode) && is_machine_terminal(major(found.st_rdev), minor(found.st_rdev));
}

bool is_no_radio_line(const struct stat& found) {
  return !S_ISCHR(found.st_mode) || is_pty_multiplexer(found) ||
         is_machine_terminal_device(found) || is_own_terminal(found);
}

bool is_pty_master(int fd) {
  unsigned int number = 0;
  return ::ioctl(fd, TIOCGPTN, &number) == 0;
}

}  // namespace

// /dev/tty is 5,0 and /dev/console 5,1; the virtual consoles are 4,0 to 4,63, and the serial
// ports share their major number from minor 64 (/dev/ttyS0) on.
bool is_machine_terminal(unsigned major_number, unsigned minor_number) {
  return (major_number == 5 && minor_number <= 1) || (major_number == 4 && minor_number < 64);
}

const char* default_device() {
  return K2TERM_SERIAL_PORT;
}

int open_radio_line(const char* path) {
  // A mistyped path must never be written to: only a terminal device can be the radio's
  // line. A character device is opened to ask; anything else is not even opened.
  // stat follows a link, so a name that links to the console is the console.
  struct stat found {};
  if (::stat(path, &found) == 0 && is_no_radio_line(found)) {
    errno = ENOTTY;
    return -1;
  }
  // O_NOCTTY: the radio's line must never become our controlling terminal, or a hang-up on
  // it would end the program. Opening changes nothing on a terminal; what was opened is
  // looked at again, in case the name was pointed elsewhere since the look before.
  const int opened = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return -1;
  struct stat got {};
  if (::fstat(opened, &got) != 0 || is_no_radio_line(got) || ::isatty(opened) != 1 ||
      is_pty_master(opened)) {
    ::close(opened);
    errno = ENOTTY;
    return -1;
  }
  // Two programs reading one line each get a share of the replies; take the line for
  // ourselves as serial terminals do. flock keeps out programs that ask for it, root too;
  // TIOCEXCL keeps out every other program of an ordinary user. It is a flag of the device,
  // not of this descriptor, so every way out of the program clears it again.
  if (::flock(opened, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(opened);
    errno = EBUSY;
    return -1;
  }
  ::ioctl(opened, TIOCEXCL);
  return opened;
}

int configure_radio_line(int fd) {
  termios wanted{};
  wanted.c_cflag = CS8 | CSTOPB | CREAD | CLOCAL;
  wanted.c_iflag = IGNPAR;
  wanted.c_cc[VTIME] = 0;
  wanted.c_cc[VMIN] = 0;
  if (::cfsetospeed(&wanted, B4800) != 0 || ::cfsetispeed(&wanted, B4800) != 0) return errno;
  if (::tcflush(fd, TCIFLUSH) != 0) return errno;
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) return errno;
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return errno;
  constexpr tcflag_t framing = CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL;
  constexpr tcflag_t input = IGNPAR | IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK;
  constexpr tcflag_t local = ICANON | ECHO | ISIG | IEXTEN;
  const bool took = ::cfgetospeed(&now) == B4800 && ::cfgetispeed(&now) == B4800 &&
                    (now.c_cflag & framing) == (wanted.c_cflag & framing) &&
                    (now.c_iflag & input) == IGNPAR && (now.c_oflag & OPOST) == 0 &&
                    (now.c_lflag & local) == 0 && now.c_cc[VMIN] == 0 && now.c_cc[VTIME] == 0;
  return took ? 0 : EINVAL;
}

std::vector<std::string> serial_devices_in(const std::string& dev_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::map<std::string, std::string> devices;  // file name in dev_dir -> its by-id name
  for (const auto& entry : fs::directory_iterator(dev_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) devices[name];
  }
  std::vector<std::string> unmatched;
  const std::string by_id = dev_dir + "/serial/by-id";
  for (const auto& entry : fs::directory_iterator(by_id, ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    const auto device = devices.find(target.filename().string());
    if (!link_ec && device != devices.end() && device->second.empty()) {
      device->second = entry.path().string();
    } else {
      unmatched.push_back(entry.path().string());
    }
  }
  std::vector<std::string> found;
  for (const auto& [name, id] : devices) {
    found.push_back(dev_dir + "/" + name + (id.empty() ? "" : " (" + id + ")"));
  }
  std::sort(unmatched.begin(), unmatched.end());
  found.insert(found.end(), unmatched.begin(), unmatched.end());
  return found;
}

std::optional<device_access> read_device_access(const std::string& path) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0) return std::nullopt;
  device_access a;
  a.owner_id = found.st_uid;
  a.group_id = found.st_gid;
  a.mode = found.st_mode & 07777;
  const passwd* owner = ::getpwuid(found.st_uid);
  a.owner = owner != nullptr ? owner->pw_name : std::to_string(found.st_uid);
  const passwd* me = ::getpwuid(::geteuid());
  a.user = me != nullptr ? me->pw_name : std::to_string(::geteuid());
  const gid_t my_first_group = me != nullptr ? me->pw_gid : ::getegid();
  if (const group* g = ::getgrgid(found.st_gid); g != nullptr) {
    a.group = g->gr_name;
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member) {
      a.listed_in_group = a.listed_in_group || a.user == *member;
    }
  } else {
    a.group = std::to_string(found.st_gid);
  }
  a.listed_in_group = a.listed_in_group || my_first_group == found.st_gid;
  a.login_in_group = ::getegid() == found.st_gid;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> mine(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0 && ::getgroups(count, mine.data()) == count) {
    a.login_in_group =
        a.login_in_group || std::find(mine.begin(), mine.end(), found.st_gid) != mine.end();
  }
  return a;
}

std::string permission_advice(const device_access& a) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(a.mode & 07777));
  std::string text = "owner " + a.owner + ", group " + a.group + ", mode " + mode + ": ";
  const bool owner_may = (a.mode & 0600) == 0600;
  const bool group_may = (a.mode & 0060) == 0060;
  const bool others_may = (a.mode & 0006) == 0006;
  // Joining the root group is no advice to give; any other group that may open the device
  // (dialout, uucp, ...) is what serial adapters are given to.
  if (group_may && a.group_id != 0 && !a.login_in_group) {
    if (a.listed_in_group) {
      return text + "you are in the " + a.group +
             " group, but this login is older than that: " + "log in again";
    }
    return text + "add your user to the " + a.group + " group (sudo adduser " + a.user + " " +
           a.group + "), then log in again";
  }
  if (others_may || (group_may && a.login_in_group)) {
    return text +
           "the modes let you in, so something else refuses it (a security module, or "
           "a file system mounted nodev)";
  }
  std::string who = "root";
  if (owner_may && a.owner_id != 0) who += " and " + a.owner;
  if (group_may) who += " and the " + a.group + " group";
  return text + "only " + who + " may open it";
}

namespace {

// What to name instead of a device that is missing or no serial line.
std::string devices_hint(const std::string& dev_dir) {
  const std::vector<std::string> found = serial_devices_in(dev_dir);
  if (found.empty()) {
    return "there is no " + dev_dir + "/ttyUSB*, " + dev_dir + "/ttyACM* or " + dev_dir +
           "/serial/by-id/*: is the radio's cable plugged in?";
  }
  constexpr std::size_t most = 8;
  std::string text = "serial devices here: ";
  for (std::size_t i = 0; i < found.size() && i < most; ++i) {
    if (i != 0) text += ", ";
    text += found[i];
  }
  if (found.size() > most) text += ", and " + std::to_string(found.size() - most) + " more";
  return text;
}

// What a refused path is, for the operator who named it.
std::string what_it_is(const std::string& path) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0 || !S_ISCHR(found.st_mode)) {
    return " is not a serial device";
  }
  const unsigned kind = major(found.st_rdev);
  const unsigned unit = minor(found.st_rdev);
  if ((kind == 5 && unit == 0) || is_own_terminal(found)) {
    return " is the terminal k2term runs in, not the radio's line";
  }
  if (kind == 5 && unit == 1) return " is the system console, not a serial device";
  if (is_machine_terminal(kind, unit)) return " is a virtual console, not a serial device";
  return " is not a serial device";
}

}  // namespace

std::string open_failure_text(const std::string& path, int error, const std::string& dev_dir) {
  if (error == ENOTTY) {
    return path + what_it_is(path) + " (" + devices_hint(dev_dir) + ")";
  }
  if (error == EBUSY) {
    return path + " is in use by another program (close it, or pick another device)";
  }
  std::string text = "cannot open " + path + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    if (const auto access = read_device_access(path))
      text += " (" + permission_advice(*access) + ")";
  } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
    text += " (" + devices_hint(dev_dir) + ")";
  }
  return text;
}

std::string setup_failure_text(const std::string& path, int error) {
  const char* why = error == EINVAL ? "the device kept other settings" : std::strerror(error);
  return "cannot set " + path + " to 4800 baud, 8 data bits, 2 stop bits: " + why +
         " (k2term tries again about once a second)";
}

}  // namespace k2term
