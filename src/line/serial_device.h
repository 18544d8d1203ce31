// The radio's serial device: which paths may be the radio's line, how it is opened for this
// program alone, and how it is set to the radio's 4800 baud, 8 data bits, 2 stop bits.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace k2term {

/// The device opened when none is named: SERIAL_PORT, chosen at build time.
const char* default_device();

/// True for the terminals of the machine itself rather than lines to anything, by device
/// number: /dev/tty (the opener's own terminal), /dev/console and the virtual consoles
/// /dev/tty0 to /dev/tty63. Set to 4800 baud raw, the machine's screen and keyboard would be
/// lost to its operator. The serial ports /dev/ttyS* are major 4 too, from minor 64 on.
bool is_machine_terminal(unsigned major_number, unsigned minor_number);

/// Opens path as the radio's line, non-blocking and never as the controlling terminal, and
/// takes it for this program alone. Returns the descriptor, or -1 with errno set: ENOTTY when
/// path is not a serial device (a file, a directory, a FIFO, /dev/null, a pseudo-terminal
/// master such as /dev/ptmx, the machine's console, /dev/tty, a virtual console /dev/ttyN, the
/// terminal the program runs in; what a name links to counts; nothing is changed on it then),
/// EBUSY when another program holds it, else what open(2) said.
int open_radio_line(const char* path);

/// Sets an open line to 4800 baud in and out, 8 data bits, 2 stop bits, no parity, no flow
/// control, raw, reads returning at once (VMIN and VTIME 0), after throwing away what was
/// received so far. Reads the settings back, since tcsetattr succeeds when it applied any one
/// of them. Returns 0, or the errno of the call that failed (EINVAL: the device kept other
/// settings than those asked for).
int configure_radio_line(int fd);

/// The sentence standard error gets when path cannot be opened: what went wrong and, where
/// there is one, what the operator can do about it. Without "k2term: " and the newline. A
/// missing device, or one that is no serial device, is told with the serial devices that are
/// there, found under dev_dir (another directory than /dev only in tests); a device the user
/// may not open with its owner, group and mode, and what would let the user open it.
std::string open_failure_text(const std::string& path, int error,
                              const std::string& dev_dir = "/dev");

/// The USB serial devices under dev_dir, sorted: each ttyUSB* and ttyACM*, with the name in
/// serial/by-id that links to it in parentheses, then the by-id names whose device is not
/// there. Paths start with dev_dir.
std::vector<std::string> serial_devices_in(const std::string& dev_dir);

/// What decides whether a user who may not open a device could be let in.
struct device_access {
  std::string owner;  ///< the device owner's name (or number)
  std::string group;  ///< the device group's name (or number)
  uid_t owner_id = 0;
  gid_t group_id = 0;
  mode_t mode = 0;               ///< the permission bits
  std::string user;              ///< the name of the user running the program
  bool listed_in_group = false;  ///< the user and group files make the user a member of it
  bool login_in_group = false;   ///< this login has the group (it may predate the listing)
};

/// Reads who owns path and whether the running user is in its group; nullopt when path cannot
/// be looked at.
std::optional<device_access> read_device_access(const std::string& path);

/// What follows "Permission denied": the device's owner, group and mode, and either what the
/// user can do (join the group, or log in again to have the group already joined) or who may
/// open it, when joining a group would not help.
std::string permission_advice(const device_access& access);

/// The sentence standard error gets when path opened but cannot be set up.
std::string setup_failure_text(const std::string& path, int error);

}  // namespace k2term
