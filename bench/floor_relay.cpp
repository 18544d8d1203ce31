// k2bench_floor: the least a program can do for k2bench's round trips, on the same kind of
// ptys: a key "s" becomes "BG;" on the line, Enter the tuning command of a typed frequency
// (always "FA00014074000;LK;": the digits before it are not looked at), a reply's ";" a line
// on stdout ("CW" after MD3, "USB" otherwise). k2bench times it beside k2term, sample by sample, so
// what the machine itself costs (pty hand-over, wake-ups, a busy or virtual CPU) shows
// apart from what k2term adds.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

namespace {

bool put(int fd, const char* text, std::size_t n) {
  return ::write(fd, text, n) == static_cast<ssize_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int line = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line < 0) return 255;
  termios t{};
  ::tcgetattr(line, &t);
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(line, TCSANOW, &t);
  termios k{};
  ::tcgetattr(0, &k);
  k.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  k.c_cc[VMIN] = 1;
  k.c_cc[VTIME] = 0;
  ::tcsetattr(0, TCSANOW, &k);
  if (!put(1, "ready\n", 6)) return 1;

  char reply[3] = {};
  std::size_t len = 0;
  char buf[256];
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {line, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents != 0) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 's' && !put(line, "BG;", 3)) return 1;
        if (buf[i] == '\n' && !put(line, "FA00014074000;LK;", 17)) return 1;
      }
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::read(line, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != ';') {
          if (len < sizeof reply) reply[len++] = buf[i];
          continue;
        }
        const bool cw = len == 3 && reply[2] == '3';
        if (!(cw ? put(1, "CW\n", 3) : put(1, "USB\n", 4))) return 1;
        len = 0;
      }
    }
  }
}
