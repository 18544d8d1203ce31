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
  /// path is the device; greeting the commands that go first on the line opened at the start,
  /// before any other command. trace, when not null, sees every byte.
  serial_line(std::string path, std::span<const std::string_view> greeting,
              byte_trace* trace = nullptr);
  ~serial_line();
  serial_line(const serial_line&) = delete;
  serial_line& operator=(const serial_line&) = delete;

  /// The device path.
  const std::string& path() const { return path_; }

  /// The commands that go first on the line opened at the start.
  std::span<const std::string_view> start_greeting() const { return greeting_; }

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

  /// How many texts have been given to the line so far (every write_command, each text of
  /// write_commands, the greetings; whatever became of them), from every thread. Whoever knows
  /// the number of its own newest text can tell that nothing else has been sent since.
  std::uint64_t texts_written() const { return texts_written_.load(); }

  /// write_command, but only while texts_written() is still count, so that text follows text
  /// number count with nothing between; nullopt, with nothing written, when another went first.
  std::optional<sent> write_command_after(std::string_view text, std::uint64_t count);

  /// Writes each text as write_command does, back to back with no other command between; stops
  /// at the first that is not sent whole.
  outcome write_commands(std::span<const std::string_view> texts);

  /// Waits, asleep, for the radio's next whole reply and returns it without its ";" (valid
  /// until the next call). nullopt when the line is lost: it has then been let go (the
  /// exclusive hold given up, the descriptor closed, a half reply dropped). Only the receive
  /// loop calls it.
  std::optional<std::string_view> next_reply();

  /// What next_reply_until found.
  struct reading {
    enum { reply, lost, quiet } what = quiet;
    std::string_view text;  ///< the reply, without its ";" (valid until the next call)
  };

  /// next_reply, but back with quiet once until has passed with no whole reply; nullopt waits
  /// as long as it takes. A wake_reader() also returns quiet, at once.
  reading next_reply_until(std::optional<std::chrono::steady_clock::time_point> until);

  /// Has the reader look at its deadline again: next_reply_until returns quiet.
  void wake_reader() noexcept { reader_wake_.wake(); }

  /// What came of a try to take the line back.
  struct regained {
    opening open;
    outcome greeting;  ///< when open is ready: how the greeting went
  };

  /// Tries the path once. When the device is there again and sets up, it becomes the line, the
  /// generation grows, and first (when not empty: an unkey that must not wait) then greeting go
  /// out before any other command. Only the receive loop calls it.
  regained try_regain(std::string_view first, std::span<const std::string_view> greeting);

  /// False while the line is down.
  bool up() const { return up_.load(); }

  /// 1 for the line opened at the start, one more each time it came back.
  std::uint64_t generation() const { return generation_.load(); }

  /// The way out's end of the line. Closes the gate, so that from now on write_command and
  /// write_commands refuse (sent::lost) and the line is never taken back; waits, until the
  /// deadline at most, for a command another thread is writing; then asks last() for the one text
  /// that may still go (an unkey, or "" for none), sends it with a lone ";" in front (which
  /// abandons any command the radio was part way through), gives it until the deadline to leave,
  /// and gives up the exclusive hold on the device, so that the next program can open it even
  /// while another process keeps it open. last() is asked only once no other command can go out:
  /// a command sent before the gate closed has been seen by whatever last() reads.
  void close_for_way_out(std::chrono::steady_clock::time_point deadline,
                         std::string_view (*last)() noexcept);

  /// close_for_way_out for a crash handler: no lock and no wait for other writers, only
  /// async-signal-safe calls. last may be empty.
  void close_from_signal_handler(std::string_view last) noexcept;

 private:
  sent write_locked(std::string_view text);
  void send_last(int fd, std::string_view last,
                 std::chrono::steady_clock::time_point deadline) noexcept;
  void let_go(int fd) noexcept;
  outcome write_commands_locked(std::span<const std::string_view> texts);
  bool finish_held_locked(int wait_ms);
  opening open_device(int& fd);
  enum class filled { data, lost, quiet };
  filled fill(std::optional<std::chrono::steady_clock::time_point> until);
  void lose();

  const std::string path_;
  const std::vector<std::string_view> greeting_;
  byte_trace* const trace_;

  // One writer at a time, and the descriptor's changes. A way out tries it until its deadline,
  // so that it waits for a writer no longer than it may.
  std::mutex guard_;
  std::atomic<int> fd_{-1};
  std::atomic<int> opening_fd_{-1};       // a device being taken back, before it becomes fd_
  std::atomic<bool> gate_closed_{false};  // a way out has begun: nothing more goes out
  // A crash handler is using the descriptors: lose() must not close one under it, or a new
  // descriptor (a client's socket) could get its number and the handler's unkey.
  std::atomic<bool> in_handler_{false};
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> has_held_{false};            // held_ is not empty (the reader watches for room)
  std::atomic<std::uint64_t> texts_written_{0};  // changed under the guard, read anywhere
  std::string held_;                             // the rest of a command part sent (guarded)
  bool stalled_ = false;  // the last command found no room on the line (guarded)

  // The reader's own, touched by the receive loop alone.
  wake_pipe reader_wake_;
  reply_framer framer_;
  char buffer_[256] = {};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace k2term
