// The radio's serial device: which paths may be the radio's line, how it is opened for this
// program alone, and how it is set to the radio's 4800 baud, 8 data bits, 2 stop bits.
#pragma once

#include <string>

namespace k2term {

/// The device opened when none is named: SERIAL_PORT, chosen at build time.
const char* default_device();

/// Opens path as the radio's line, non-blocking and never as the controlling terminal, and
/// takes it for this program alone. Returns the descriptor, or -1 with errno set: ENOTTY when
/// path is not a serial device (a file, a directory, a FIFO, /dev/null, a pseudo-terminal
/// master such as /dev/ptmx; nothing is written to it then), EBUSY when another program holds
/// it, else what open(2) said.
int open_radio_line(const char* path);

/// Sets an open line to 4800 baud in and out, 8 data bits, 2 stop bits, no parity, no flow
/// control, raw, reads returning at once (VMIN and VTIME 0), after throwing away what was
/// received so far. Reads the settings back, since tcsetattr succeeds when it applied any one
/// of them. Returns 0, or the errno of the call that failed (EINVAL: the device kept other
/// settings than those asked for).
int configure_radio_line(int fd);

/// The sentence standard error gets when path cannot be opened: what went wrong and, where
/// there is one, what the operator can do about it. Without "k2term: " and the newline.
std::string open_failure_text(const std::string& path, int error);

/// The sentence standard error gets when path opened but cannot be set up.
std::string setup_failure_text(const std::string& path, int error);

}  // namespace k2term
