// The serial line to the K2: opening and configuring it, writing commands whole, and taking
// the radio's replies off it one ";"-terminated text at a time.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

/// Gathers the radio's byte stream into replies. It holds the bytes of a reply for as long
/// as the reply takes to arrive, so a slow line never splits one, and it keeps memory
/// bounded whatever the line sends.
class reply_framer {
 public:
  /// Longest reply text kept. Far above the longest real reply (IF, 37 characters) and
  /// enough for 150 data characters, so an overlong reply still yields its first 100.
  static constexpr std::size_t max_reply = 256;

  /// Takes one byte off the line. Returns true when the byte is the ";" that ends a reply;
  /// text() then holds the reply without its ";" until the next call. NUL bytes are line
  /// noise and are skipped without disturbing the reply being gathered.
  bool take(unsigned char byte);

  /// The reply ended by the last take() that returned true, cut at max_reply.
  const std::string& text() const { return reply; }

  /// True when the reply in text() was longer than max_reply and lost its tail.
  bool was_cut() const { return cut; }

  /// Forgets a partly gathered reply, for when the line it came from has gone.
  void discard();

 private:
  std::string reply;
  bool ended = false;
  bool cut = false;
};

/// How long a write waits for a serial line that takes nothing. A tty takes a command at
/// once unless its output queue is full, which at 4800 baud means seconds of output are
/// already waiting or the flow is stopped: waiting longer would only hold up the keyboard.
inline constexpr int line_stall_ms = 250;

/// Writes all of text to a non-blocking descriptor. A short write, EINTR or EAGAIN waits
/// until the line takes more. Returns true when every byte was written; false with errno
/// EAGAIN when the line took nothing for stall_ms, or another errno when it failed (the
/// device has gone).
bool write_whole(int fd, const char* text, std::size_t length, int stall_ms = line_stall_ms);

/// The serial port. main's object opens and configures the line; the receive loop keeps a
/// second, never-opened object only to read replies from main's descriptor.
class commport {
 public:
  /// Opens the device path for exclusive use and returns its descriptor. On failure prints
  /// "Unable to open the serial port" and "exit ..." on standard output, the cause on
  /// standard error, and ends the process with status 255.
  int openPort(const char* path = default_port());

  /// Opens path as openPort does but reports failure instead of ending the process:
  /// returns the descriptor, or -1 with errno set: EBUSY when another program holds it,
  /// ENOTTY when it is not a terminal device (nothing is written to it then).
  int tryOpen(const char* path);

  /// Sets the line to 4800 baud in and out, 8 data bits, 2 stop bits, no parity, no flow
  /// control, raw, VMIN and VTIME 0, after throwing away what was received so far.
  void initPort(int port);

  /// Writes the NUL-terminated text ddd to port without its terminator.
  void cmdK2(const char* ddd, int port);

  /// Closes port; returns close's result.
  int closePort(int port);

  /// Waits, asleep in the kernel, for the next whole reply on port and returns it without
  /// its ";". Returns the text "none" when no reply was read, which happens when the line
  /// has gone; line_lost() then says so.
  std::string* read_K2(int port);

  /// True after read_K2 found that the device hung up or failed.
  bool line_lost() const { return lost; }

  /// Starts reading afresh after the line came back: the lost flag and any half reply of
  /// the old line are dropped.
  void resume();

  /// The default device, SERIAL_PORT.
  static const char* default_port();

 private:
  enum class fill_result { bytes, gone };
  fill_result fill(int port);

  int fd = -1;  // what openPort obtained; main keeps its own copy and passes it to every call
  char buf[80] = {};
  std::size_t buf_next = 0;  // the bytes buf[buf_next, buf_end) have been read but not framed
  std::size_t buf_end = 0;
  std::string qbuf;
  std::string* pqbuf = &qbuf;
  termios newtio{};
  reply_framer framer;
  bool lost = false;
};
