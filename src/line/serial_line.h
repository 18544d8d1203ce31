// The serial line to the radio over the whole run, with one owner. It holds the descriptor,
// opens and sets up the device, puts each command on the line whole, takes the radio's replies
// off it, lets go of the device when it goes away, takes it back when it returns, and gives
// up its exclusive hold on every way out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/wake_pipe.h"
#include "line/reply_framer.h"

namespace k2term {

class byte_trace;

/// How long a command waits for a serial line that takes nothing. A tty takes a command at
/// once unless its output queue is full, which at 4800 baud means seconds of output are
/// already waiting or the flow is stopped: waiting longer would only hold up the keyboard.
inline constexpr int line_stall_ms = 250;

/// The line to the radio. Any thread may write commands; one thread (the receive loop) reads
/// replies and brings the line back after a loss.
class serial_line {
 public:
  /// path is the device; greeting the commands that go first on every line, at the start and
  /// after each return, before any other command. trace, when not null, sees every byte.
  serial_line(std::string path, std::span<const std::string_view> greeting,
              byte_trace* trace = nullptr);
  ~serial_line();
  serial_line(const serial_line&) = delete;
  serial_line& operator=(const serial_line&) = delete;

  /// The device path.
  const std::string& path() const { return path_; }

  /// What came of opening the line.
  struct opening {
    enum { ready, cannot_open, not_set_up } outcome;
    int error;  ///< errno of the step that failed
  };

  /// Opens and sets up the device at the start, without sending anything. When it cannot be
  /// opened nothing has touched it. When it opened but cannot be set up, it is let go again
  /// and the line stays down: next_reply() then reports the loss, and try_regain() retries.
  opening open();

  /// What became of a command.
  enum class sent {
    whole,    ///< every byte is on the line
    held,     ///< part went; the rest goes first, before any other command, when the line
              ///< takes output again
    stalled,  ///< none of it went: the line has taken no output for a while (flow stopped,
              ///< adapter stuck), and it is dropped rather than queued behind a dead line
    lost,     ///< the line is down
  };

  /// The first text of a group that was not sent whole, and what became of it.
  struct outcome {
    sent result = sent::whole;
    std::string_view text;
  };

  /// Takes fd, already open and set up, as the line opened at the start: for tests and
  /// fuzzers that drive the line on a pipe or a pseudo-terminal of their own.
  void adopt(int fd);

  /// Sends the greeting, all of it back to back with no other command between.
  outcome greet();

  /// Writes text whole, or not at all. While the line stays stalled every later command is
  /// dropped at once, so no key waits behind it.
  sent write_command(std::string_view text);

  /// Writes each text as write_command does, back to back with no other command between; stops
  /// at the first that is not sent whole.
  outcome write_commands(std::span<const std::string_view> texts);

  /// Waits, asleep, for the radio's next whole reply and returns it without its ";" (valid
  /// until the next call). nullopt when the line is lost: it has then been let go (the
  /// exclusive hold given up, the descriptor closed, a half reply dropped). Only the receive
  /// loop calls it.
  std::optional<std::string_view> next_reply();

  /// What came of a try to take the line back.
  struct regained {
    opening open;
    outcome greeting;  ///< when open is ready: how the greeting went
  };

  /// Tries the path once. When the device is there again and sets up, it becomes the line, the
  /// generation grows, and the greeting goes out before any other command. Only the receive
  /// loop calls it.
  regained try_regain();

  /// False while the line is down.
  bool up() const { return up_.load(); }

  /// 1 for the line opened at the start, one more each time it came back.
  std::uint64_t generation() const { return generation_.load(); }

  /// Gives up the exclusive hold on the device, so that the next program can open it even
  /// while another process keeps it open, and keeps the line from taking it again. Uses only
  /// async-signal-safe calls and takes no lock: every way out calls it, crash handlers too.
  void release() noexcept;

  /// Writes text straight onto the line, for a way out: no lock, no wait, no trace; a lone ";"
  /// first abandons any command the radio was part way through. Async-signal-safe.
  void write_on_the_way_out(std::string_view text) noexcept;

  /// Waits until the line's output queue is empty, or for at most patience. Async-signal-safe.
  void wait_sent(std::chrono::milliseconds patience) noexcept;

 private:
  sent write_locked(std::string_view text);
  outcome write_commands_locked(std::span<const std::string_view> texts);
  bool finish_held_locked(int wait_ms);
  opening open_device(int& fd);
  bool fill();
  void lose();

  const std::string path_;
  const std::vector<std::string_view> greeting_;
  byte_trace* const trace_;

  std::mutex guard_;  // one writer at a time; the descriptor's changes
  std::atomic<int> fd_{-1};
  std::atomic<int> opening_fd_{-1};  // a device being taken back, before it becomes fd_
  std::atomic<bool> released_{false};
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> has_held_{false};  // held_ is not empty (the reader watches for room)
  std::string held_;                   // the rest of a command part sent (guarded)
  bool stalled_ = false;               // the last command found no room on the line (guarded)

  // The reader's own, touched by the receive loop alone.
  wake_pipe reader_wake_;
  reply_framer framer_;
  char buffer_[256] = {};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace k2term
