// The serial line to the radio over the whole run, with one owner: it holds the descriptor's
// number, lets one command at a time onto the line, lets go of the device when it goes away,
// takes it back when it returns, and gives up its exclusive hold on every way out.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

/// The line that main opened, from then on.
class serial_line {
 public:
  /// fd is main's descriptor variable, already open and configured on path. Its number
  /// stays the same for the whole run: a returning device takes it over, so every holder of
  /// the number writes to the new line without being told.
  serial_line(int& fd, std::string path);
  serial_line(const serial_line&) = delete;
  serial_line& operator=(const serial_line&) = delete;

  /// The device path, for opening it again.
  const std::string& path() const { return path_; }

  /// False from lose() until the device is back.
  bool up() const { return up_.load(); }

  /// What became of a command.
  enum class sent {
    whole,    ///< every byte is on the line
    stalled,  ///< the line has taken no output for a while (flow stopped, adapter stuck):
              ///< dropped rather than queued behind a dead line
    lost,     ///< the device has gone
  };

  /// Writes each text whole, back to back, with no other command between them. A text the
  /// line cannot take is dropped, and while the line stays stalled so is every later one,
  /// at once, so that no key waits behind it.
  sent send(std::span<const std::string_view> texts);
  sent send(std::string_view text) { return send(std::span<const std::string_view>(&text, 1)); }

  /// The receive side found the device gone: the exclusive hold is given up, and in the
  /// descriptor's place stands one on which writes fail at once. Keys keep working and their
  /// commands are dropped until the line is back.
  void lose();

  /// Tries the path once. When the device is there again it is configured as at the start,
  /// takes over the descriptor's number, and greeting goes out before any other command.
  /// Returns true when the line is back.
  bool try_regain(std::span<const std::string_view> greeting);

  /// Gives up the exclusive hold, so that the next program can open the device even while
  /// another process keeps it open. Takes no lock: every way out of the program calls it.
  void release() const;

 private:
  sent send_locked(std::span<const std::string_view> texts);

  int& fd_;
  const std::string path_;
  std::mutex guard_;  // one writer at a time, and the descriptor swap
  std::atomic<bool> up_{true};
  bool stalled_ = false;  // the last command found no room on the line (guarded)
};
