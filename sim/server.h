#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/command_framer.h"
#include "sim/line_clock.h"
#include "sim/pty_line.h"
#include "sim/radio.h"
#include "sim/random_source.h"
#include "sim/unique_fd.h"

namespace k2sim {

/// How a server behaves.
struct server_options {
  bool fast = false;       ///< no line pacing: replies go out as fast as the pty takes them
  std::uint64_t seed = 1;  ///< fixes the radio's S meter and the simulated operator
  bool spin = false;       ///< the simulated operator touches the radio now and then
};

/// What has crossed the line so far.
struct traffic_counters {
  std::uint64_t commands_received = 0;  ///< ';'-ended texts from the controller, empty ones too
  std::uint64_t replies_sent = 0;       ///< ';'-ended texts written to the line, injected ones too
  std::uint64_t bytes_sent = 0;         ///< every byte written to the line
  std::uint64_t replies_dropped = 0;    ///< the radio's replies lost to a full output queue
  std::uint64_t reply_bytes_waiting = 0;  ///< the radio's bytes queued for the line, unsent
};

/// The simulated K2 on a pseudo-terminal: reads commands from the line, answers through the
/// radio, and paces the answers at line rate. It never stops reading, as the radio has no
/// handshake; the radio's replies the line cannot take are queued up to reply_queue_limit bytes,
/// and whole replies beyond that are dropped, as a line whose far end does not read loses them.
/// Runs its loop on its own thread (start/stop) or the caller's (run). Every public method may be
/// called from any thread, and from the hooks; calls that touch the radio or line are carried out
/// on the loop's thread and return when done.
class server {
 public:
  /// Called with the text of a command received or a reply written.
  using text_hook = std::function<void(std::string_view)>;

  /// Most bytes of the radio's replies waiting for the line; injected bytes do not count.
  static constexpr std::size_t reply_queue_limit = 4096;

  /// Opens the pseudo-terminal; nothing is served until start() or run().
  explicit server(server_options options = {});
  /// Stops the loop if this server started it, and removes the symbolic link if one was made.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  /// The slave path the controller opens; empty while vanished.
  std::string slave_path();

  /// Serves on a new thread until stop().
  void start();
  /// Serves on the calling thread until request_stop() or stop().
  void run();
  /// Ends the loop and waits for a thread started by start().
  void stop();
  /// Asks the loop to end soon. Async-signal-safe, for signal handlers.
  void request_stop() noexcept;

  /// Called on the loop's thread with each command received (text without ';'), before the radio
  /// answers it: a hook that calls vanish() makes the radio go away instead of answering.
  void on_command(text_hook hook);
  /// Called on the loop's thread with each ';'-ended text once written to the line. Text from
  /// injected bytes without ';' is kept only up to 4096 bytes.
  void on_reply(text_hook hook);

  /// Lets `touch` change the radio as its operator would (e.g. turn_knob) and sends the reports
  /// it returns.
  void operate(const std::function<std::string(radio&)>& touch);

  /// A copy of the radio's state as it is now.
  radio_state state();
  /// The operator's power switch: off is the fault of a radio that has gone dead on the line
  /// (as after PS0); on brings it back, as after a power cycle.
  void switch_power(bool on);
  /// Asks the loop to switch the radio on soon. Async-signal-safe, for signal handlers.
  void request_power_on() noexcept;

  /// Sends bytes on the line as they are, after whatever is queued: garbage, NULs, 8-bit bytes.
  void send_raw(std::string bytes);
  /// Keeps the line silent for `gap` after what is queued.
  void insert_gap(std::chrono::nanoseconds gap);
  /// Sends `text` with `gap` of silence after each byte: a reply that trickles in.
  void send_with_gaps(std::string_view text, std::chrono::nanoseconds gap);

  /// Closes the pseudo-terminal, so the controller sees a hang-up; queued output is lost and the
  /// symbolic link is removed. With `come_back` a new pseudo-terminal replaces it at once and the
  /// link points to it. Returns the new slave path, or "" when not coming back.
  std::string vanish(bool come_back);
  /// Makes `link_path` a symbolic link to the slave, kept pointing at it across vanish().
  void create_symlink(const std::string& link_path);

  /// The counters so far.
  traffic_counters traffic() const;

 private:
  struct pending_output {
    std::string bytes;
    std::size_t sent = 0;
    std::int64_t gap_ns = 0;  ///< a pause rather than bytes when bytes is empty
    bool from_radio = false;  ///< counts towards reply_queue_limit
  };
  struct task {
    std::function<void()> work;
    bool done = false;
    std::exception_ptr error;
  };

  void post(const std::function<void()>& work);
  void run_posted_tasks();
  void serve_once();
  int poll_timeout_ms(mono_ns now) const;
  void read_commands();
  void queue_output(std::string bytes, bool from_radio = false);
  void queue_replies(std::string_view replies);
  void catch_up_radio(mono_ns now);
  void queue_gap(std::int64_t gap_ns);
  void write_due_output();
  void note_written(std::string_view bytes);
  void spin_if_due(mono_ns now);
  void deliver_hooks();
  void point_symlink();
  void remove_symlink();
  void wake() noexcept;

  server_options options_;
  radio radio_;
  command_framer framer_;
  line_clock clock_;
  std::optional<pty_line> line_;
  std::deque<pending_output> output_;
  bool line_blocked_ = false;
  std::uint64_t line_generation_ = 0;  ///< changes whenever the pseudo-terminal is replaced
  std::string partial_reply_;
  std::string symlink_path_;
  random_source spin_random_;
  mono_ns next_spin_ = 0;
  mono_ns radio_time_ = 0;  ///< how far the radio's own clock has been brought
  std::size_t reply_bytes_waiting_ = 0;
  text_hook command_hook_;
  text_hook reply_hook_;
  std::vector<std::string> replies_for_hook_;

  unique_fd wake_read_;
  unique_fd wake_write_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> power_on_requested_{false};
  std::atomic<std::uint64_t> replies_dropped_{0};
  std::atomic<std::uint64_t> reply_bytes_waiting_now_{0};
  std::atomic<std::uint64_t> commands_received_{0};
  std::atomic<std::uint64_t> replies_sent_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};

  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  std::deque<std::shared_ptr<task>> tasks_;
  bool loop_active_ = false;
  std::thread::id loop_thread_;
  std::thread thread_;
};

}  // namespace k2sim
