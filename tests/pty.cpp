/*
 * Wraps the system calls that make ptys and pipes; open_pty() leaves the slave closed, and
 * open_slave() later opens it by path.
 */
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace k2rig {
namespace {

[[noreturn]] void fail(const std::string& what) {
  // Takes errno as it stands, so nothing that may change it can come between the failed call and
  // this.
  throw std::system_error(errno, std::generic_category(), "pty: " + what);
}

}  // namespace

pty_pair open_pty() {
  pty_pair p;
  p.master.reset(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!p.master) fail("open /dev/ptmx");
  // The slave cannot be opened until unlockpt() succeeds.
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0) fail("unlock pty");
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0) fail("ptsname");
  p.slave_path = name;
  return p;
}

pipe_ends open_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
  return {fd(p[0]), fd(p[1])};
}

fd open_slave(const std::string& path) {
  fd s(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!s) fail("open " + path);
  return s;
}

}  // namespace k2rig
