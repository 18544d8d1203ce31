#include "controller/terminal_mode.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace k2term {

namespace {

// What a crash handler needs to give the terminal back: written once, before key mode is first
// applied, and read only after `applied` says so.
termios found_for_handler{};
std::atomic<int> handler_fd{-1};
std::atomic<bool> handler_applied{false};

// How long the keyboard waits in the background for a continue before it looks again.
constexpr std::chrono::seconds foreground_check{5};

}  // namespace

terminal_mode::terminal_mode(int fd) : fd_(fd) {}

void terminal_mode::enter_key_mode() {
  const std::lock_guard<std::mutex> lock(guard_);
  if (::tcgetattr(fd_, &found_) != 0) return;  // not a terminal: nothing to switch
  is_terminal_ = true;
  key_settings_ = found_;
  key_settings_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Ctrl-S would stop the terminal's output, and a status line waiting behind it would
  // hold up everything that prints; as a key it is simply ignored.
  key_settings_.c_iflag &= ~static_cast<tcflag_t>(IXON);
  key_settings_.c_cc[VTIME] = 0;
  key_settings_.c_cc[VMIN] = 1;
  key_mode_wanted_ = true;
  found_for_handler = found_;
  handler_fd.store(fd_);
  apply_key_mode_locked();
}

void terminal_mode::apply_key_mode_locked() {
  if (::tcsetattr(fd_, TCSANOW, &key_settings_) == 0) {
    key_mode_applied_ = true;
    handler_applied.store(true);
  }
}

void terminal_mode::restore_locked() {
  if (!key_mode_applied_) return;
  handler_applied.store(false);
  ::tcsetattr(fd_, TCSANOW, &found_);
  key_mode_applied_ = false;
}

void terminal_mode::restore() {
  const std::lock_guard<std::mutex> lock(guard_);
  key_mode_wanted_ = false;
  restore_locked();
}

void terminal_mode::suspend() {
  const std::lock_guard<std::mutex> lock(guard_);
  restore_locked();
}

void terminal_mode::resume() {
  {
    const std::lock_guard<std::mutex> lock(guard_);
    if (key_mode_wanted_ && !key_mode_applied_ && ::tcgetpgrp(fd_) == ::getpgrp()) {
      apply_key_mode_locked();
    }
    ++resumes_;
  }
  resumed_.notify_all();
}

bool terminal_mode::is_terminal() const {
  const std::lock_guard<std::mutex> lock(guard_);
  return is_terminal_;
}

bool terminal_mode::in_background() const {
  if (!is_terminal()) return false;
  const pid_t foreground = ::tcgetpgrp(fd_);
  return foreground > 0 && foreground != ::getpgrp();
}

void terminal_mode::wait_for_foreground() {
  std::unique_lock<std::mutex> lock(guard_);
  const unsigned seen = resumes_;
  resumed_.wait_for(lock, foreground_check, [&] { return resumes_ != seen; });
}

void terminal_mode::restore_from_signal_handler() noexcept {
  if (!handler_applied.exchange(false)) return;
  ::tcsetattr(handler_fd.load(), TCSANOW, &found_for_handler);
}

}  // namespace k2term
