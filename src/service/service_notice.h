// What k2term tells the service manager when systemd runs it as a Type=notify service: that it
// is ready, a one-line status that `systemctl status` shows, and, when the unit asks for a
// watchdog, that the loops that serve the radio and the clients still run.
//
// The messages go out from a thread of their own: the manager's socket is a blocking datagram
// socket, and a manager that reads it late must never hold up a thread that serves the radio
// or a client. Callers only hand over what they want said and return.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace k2term {

namespace notice_detail {
struct shared_state;
struct watched_loop;
}  // namespace notice_detail

/// The service manager's notices (sd_notify). Without NOTIFY_SOCKET in the environment, which
/// is k2term run by hand, every member returns at once, sends nothing and starts no thread.
/// Every member may be called from any thread.
class service_notice {
 public:
  class heartbeat;

  /// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, once. Starts nothing.
  service_notice();
  /// Sends what is still to be sent, then ends the thread. A manager that has stopped reading
  /// its socket holds this up, as it would any of its services.
  ~service_notice();
  service_notice(const service_notice&) = delete;
  service_notice& operator=(const service_notice&) = delete;

  /// Starts the thread that sends the notices, with every signal blocked in it. Returns why
  /// it could not ("" when it runs, or when there is no manager to tell); the notices are
  /// then dropped, and systemd restarts a service that never says it is ready.
  std::string start();

  /// True when a service manager listens (NOTIFY_SOCKET is set).
  bool active() const { return active_; }

  /// READY=1: the service does what it is for. Sent once; later calls do nothing.
  void ready();

  /// STATUS=: a one-line summary for `systemctl status`. Call it as often as the state
  /// changes; a line equal to the last one sent is not sent again, and lines that follow each
  /// other faster than the thread sends go out as the last of them. Control characters become
  /// spaces (a newline would start a notice of its own) and the line is cut at 200 bytes,
  /// between characters.
  void status(std::string_view line);

  /// STOPPING=1, with the status still pending: the service is ending by itself. Waits up to
  /// a quarter of a second for the thread to have sent it, so it is out before the program
  /// ends.
  void stopping();

  /// The interval the unit's WatchdogSec= set (WATCHDOG_USEC), when it asks for this process.
  std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

  /// How often each watched loop must beat (a quarter of the watchdog's interval), or nothing
  /// when there is no watchdog. A loop that sleeps in poll takes this as its longest timeout.
  std::optional<std::chrono::milliseconds> heartbeat_period() const;

  /// Watches a loop that must keep running: WATCHDOG=1 goes out only while every watched loop
  /// has beaten within half the watchdog's interval. A loop that has not is named in the
  /// status and on standard error, and systemd restarts k2term at the end of the interval.
  /// Without a watchdog the heartbeat does nothing.
  heartbeat watch(std::string_view loop_name);

 private:
  bool active_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
  std::shared_ptr<notice_detail::shared_state> state_;
};

/// A watched loop's beat. Owned by the loop; the loop stops being watched when it is destroyed.
class service_notice::heartbeat {
 public:
  /// Watches nothing: beat() does nothing.
  heartbeat() = default;
  ~heartbeat();
  heartbeat(heartbeat&& other) noexcept = default;
  heartbeat& operator=(heartbeat&& other) noexcept;
  heartbeat(const heartbeat&) = delete;
  heartbeat& operator=(const heartbeat&) = delete;

  /// The loop runs: call it on every turn of the loop. Takes no lock while the loop keeps time.
  void beat() noexcept;

 private:
  friend class service_notice;
  heartbeat(std::shared_ptr<notice_detail::shared_state> state,
            std::shared_ptr<notice_detail::watched_loop> loop);
  void stop_watching() noexcept;

  std::shared_ptr<notice_detail::shared_state> state_;
  std::shared_ptr<notice_detail::watched_loop> loop_;
};

}  // namespace k2term
