// Terminal settings as the tests look at them: read from a descriptor, compared before and
// after the program has had the terminal, and described in a failure message a person can read.
#pragma once

#include <termios.h>

#include <string>

namespace k2rig {

/// The settings of the terminal open on `f`, read as its owner sees them. Throws
/// std::system_error when `f` is no terminal.
termios settings_of(int f);
/// True when every flag, control character and speed of `a` and `b` is the same.
bool same_settings(const termios& a, const termios& b);
/// The flags in octal, the speeds and the control characters, on one line.
std::string describe(const termios& t);

}  // namespace k2rig
