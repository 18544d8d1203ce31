/*
 * Keeps one descriptor number in use across losses: lose() puts /dev/null under it and
 * try_regain() the reopened device, both swapping under the mutex that send() holds for a whole
 * batch.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "commport.h"

serial_line::serial_line(int& fd, std::string path) : fd_(fd), path_(std::move(path)) {}

serial_line::sent serial_line::send(std::span<const std::string_view> texts) {
  const std::lock_guard<std::mutex> lock(guard_);
  return send_locked(texts);
}

serial_line::sent serial_line::send_locked(std::span<const std::string_view> texts) {
  if (!up_.load()) return sent::lost;
  for (const std::string_view text : texts) {
    if (write_whole(fd_, text.data(), text.size(), stalled_ ? 0 : line_stall_ms)) {
      stalled_ = false;
      continue;
    }
    if (errno != EAGAIN) return sent::lost;
    stalled_ = true;
    return sent::stalled;
  }
  return sent::whole;
}

void serial_line::lose() {
  // Comes before the dup2, after which fd_ no longer names the device.
  release();
  // Read-only, so that writes fail with EBADF; opened for writing, /dev/null would swallow
  // commands as if sent.
  const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::lock_guard<std::mutex> lock(guard_);
  up_.store(false);
  stalled_ = false;
  if (placeholder < 0) return;
  ::dup2(placeholder, fd_);
  ::close(placeholder);
}

bool serial_line::try_regain(std::span<const std::string_view> greeting) {
  commport opener;
  const int fresh = opener.tryOpen(path_.c_str());
  if (fresh < 0) return false;
  opener.initPort(fresh);
  {
    // Held until the greeting is out, so that no key's command gets in before it.
    const std::lock_guard<std::mutex> lock(guard_);
    ::dup2(fresh, fd_);
    up_.store(true);
    // Needs up_ already true, or it returns lost; send() here would lock guard_ twice.
    send_locked(greeting);
  }
  ::close(fresh);
  return true;
}

void serial_line::release() const {
  ::ioctl(fd_, TIOCNXCL);
}
