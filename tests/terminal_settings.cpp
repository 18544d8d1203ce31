/*
 * Takes termios snapshots by value, so two can be compared field by field and printed when they
 * differ.
 */
#include "terminal_settings.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "rig_io.h"

namespace k2rig {

termios settings_of(int f) {
  termios t{};
  if (::tcgetattr(f, &t) != 0) io::fail("tcgetattr");
  return t;
}

bool same_settings(const termios& a, const termios& b) {
  // Members are compared singly because padding bytes could differ between equal settings.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

std::string describe(const termios& t) {
  // Four octal flags of at most 12 characters, two 10-digit speeds and 47 of label need 116 bytes
  // with the terminator.
  char head[160];
  std::snprintf(head, sizeof head,
                "iflag=%#o oflag=%#o cflag=%#o lflag=%#o ispeed=%u ospeed=%u cc=", t.c_iflag,
                t.c_oflag, t.c_cflag, t.c_lflag, ::cfgetispeed(&t), ::cfgetospeed(&t));
  std::string s = head;
  // Prints numbers, not raw bytes: Ctrl-C appears as "3 ".
  for (cc_t c : t.c_cc) s += std::to_string(c) + ' ';
  return s;
}

}  // namespace k2rig
