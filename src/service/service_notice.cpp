#include "service/service_notice.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/quiet_thread.h"

namespace k2term {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t longest_status = 200;
constexpr auto stopping_patience = std::chrono::milliseconds(250);
// A unit's WatchdogSec= of a few microseconds would make the thread spin; nothing useful can
// be promised below this anyway.
constexpr auto shortest_check = std::chrono::milliseconds(1);

std::int64_t now_ticks() noexcept {
  return clock::now().time_since_epoch().count();
}

// One line, valid as far as it goes: a newline would make the rest a notice of its own
// ("STATUS=x\nREADY=1"), and a cut inside a character would leave the manager a line it
// rejects as not UTF-8.
std::string one_line(std::string_view text) {
  const auto continues_a_character = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  std::size_t end = std::min(text.size(), longest_status);
  if (end < text.size()) {
    while (end > 0 && continues_a_character(text[end])) --end;
  }
  std::string line(text.substr(0, end));
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace

namespace notice_detail {

struct watched_loop {
  explicit watched_loop(std::string_view loop_name) : name(loop_name) {}
  const std::string name;
  std::atomic<std::int64_t> last_beat{now_ticks()};
};

// Everything the callers and the sending thread share, under one guard. The heartbeats'
// times are atomics of their own, so a beat takes no lock.
struct shared_state {
  std::mutex guard;
  std::condition_variable wanted;     // something to send, or the end
  std::condition_variable delivered;  // a message has gone out

  bool ready_wanted = false;
  bool ready_sent = false;
  bool stopping_wanted = false;
  bool stopping_sent = false;
  std::string status_wanted;
  std::string status_sent;            // the manager's status is empty until the first
  std::uint64_t posted = 0;           // changes handed over
  std::uint64_t delivered_up_to = 0;  // changes the last sent message carried
  bool ending = false;
  bool sending = false;  // the thread runs

  std::vector<std::shared_ptr<watched_loop>> loops;
  std::string stall;  // the status that names a stalled loop, while one is
  std::atomic<bool> stalled{false};

  // Set before the thread starts, read-only after.
  std::optional<clock::duration> check_every;
  // Started and joined by the notice, on the thread that owns the notice.
  std::thread thread;

  void post(std::unique_lock<std::mutex>&) {
    ++posted;
    wanted.notify_one();
  }

  // The stalled loop with the oldest beat, or none. Under the guard.
  const watched_loop* stalled_loop(clock::time_point now) const {
    const watched_loop* oldest = nullptr;
    std::int64_t oldest_beat = 0;
    for (const auto& loop : loops) {
      const std::int64_t beat = loop->last_beat.load(std::memory_order_relaxed);
      if (clock::time_point(clock::duration(beat)) + *check_every >= now) continue;
      if (!oldest || beat < oldest_beat) {
        oldest = loop.get();
        oldest_beat = beat;
      }
    }
    return oldest;
  }

  // Takes the watchdog's turn: WATCHDOG=1 while every loop runs, otherwise the stalled loop
  // named once in the status and on standard error. Under the guard.
  void watchdog_turn(clock::time_point now, std::string& message) {
    const watched_loop* late = stalled_loop(now);
    if (!late) {
      message += "WATCHDOG=1\n";
      stall.clear();
      stalled.store(false, std::memory_order_relaxed);
      return;
    }
    if (!stall.empty()) return;
    const auto quiet =
        now - clock::time_point(clock::duration(late->last_beat.load(std::memory_order_relaxed)));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    stall = one_line("Stalled: the " + late->name + " loop has not run for " +
                     std::to_string(seconds) + " s");
    stalled.store(true, std::memory_order_relaxed);
    const std::string said = "k2term: " + stall + "; the watchdog will restart k2term\n";
    // Best effort: the journal takes it, and nothing else waits on this thread.
    (void)!::write(STDERR_FILENO, said.data(), said.size());
  }

  void run() {
    auto next_check = clock::now();
    for (;;) {
      std::unique_lock lock(guard);
      const auto something_to_say = [this] {
        const std::string& want = stall.empty() ? status_wanted : stall;
        return ending || (ready_wanted && !ready_sent) || (stopping_wanted && !stopping_sent) ||
               status_sent != want;
      };
      if (check_every) {
        // A stalled loop that beats again wakes the thread, so the pings resume at once
        // instead of at the next turn.
        wanted.wait_until(lock, next_check, [&] {
          return something_to_say() ||
                 (stalled.load(std::memory_order_relaxed) && !stalled_loop(clock::now()));
        });
      } else {
        wanted.wait(lock, something_to_say);
      }

      std::string message;
      if (ready_wanted && !ready_sent) {
        message += "READY=1\n";
        ready_sent = true;
      }
      const auto now = clock::now();
      if (check_every && (now >= next_check || stalled.load(std::memory_order_relaxed))) {
        watchdog_turn(now, message);
        if (now >= next_check) next_check = now + *check_every;
      }
      const std::string& want = stall.empty() ? status_wanted : stall;
      if (status_sent != want) {
        message += "STATUS=" + want + "\n";
        status_sent = want;
      }
      if (stopping_wanted && !stopping_sent) {
        message += "STOPPING=1\n";
        stopping_sent = true;
      }
      const std::uint64_t carried = posted;
      const bool last = ending;
      lock.unlock();

      if (!message.empty()) {
        message.pop_back();  // the last newline
        // A failure leaves nothing to do: the manager that went away cannot be told so.
        (void)sd_notify(0, message.c_str());
      }
      lock.lock();
      delivered_up_to = carried;
      delivered.notify_all();
      if (last) return;
    }
  }
};

}  // namespace notice_detail

service_notice::service_notice() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket && *socket;
  if (!active_) return;
  state_ = std::make_shared<notice_detail::shared_state>();
  std::uint64_t usec = 0;
  // Also checks WATCHDOG_PID: a watchdog meant for another process is none of ours.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(usec);
    state_->check_every = std::max<clock::duration>(*watchdog_ / 2, shortest_check);
  }
}

std::string service_notice::start() {
  if (!active_ || state_->thread.joinable()) return "";
  try {
    // A SIGTERM taken on this thread would end k2term past its way out, with the transmitter
    // perhaps keyed. The notice joins the thread before it lets go of the state, so a plain
    // pointer will do.
    state_->thread = start_quiet_thread([state = state_.get()] {
      name_this_thread("notice");
      state->run();
    });
  } catch (const std::system_error& error) {
    return std::string("cannot start the service manager's notices: ") + error.what();
  }
  std::lock_guard lock(state_->guard);
  state_->sending = true;
  return "";
}

service_notice::~service_notice() {
  if (!active_ || !state_->thread.joinable()) return;
  {
    std::unique_lock lock(state_->guard);
    state_->ending = true;
    state_->post(lock);
  }
  state_->thread.join();
}

void service_notice::ready() {
  if (!active_) return;
  std::unique_lock lock(state_->guard);
  if (state_->ready_wanted) return;
  state_->ready_wanted = true;
  state_->post(lock);
}

void service_notice::status(std::string_view line) {
  if (!active_) return;
  std::string text = one_line(line);
  std::unique_lock lock(state_->guard);
  if (state_->status_wanted == text) return;
  state_->status_wanted = std::move(text);
  state_->post(lock);
}

void service_notice::stopping() {
  if (!active_) return;
  std::unique_lock lock(state_->guard);
  state_->stopping_wanted = true;
  state_->post(lock);
  const std::uint64_t mine = state_->posted;
  if (!state_->sending) return;
  state_->delivered.wait_for(lock, stopping_patience,
                             [&] { return state_->delivered_up_to >= mine; });
}

std::optional<std::chrono::milliseconds> service_notice::heartbeat_period() const {
  if (!watchdog_) return std::nullopt;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_ / 4),
                  std::chrono::milliseconds(1));
}

service_notice::heartbeat service_notice::watch(std::string_view loop_name) {
  if (!active_ || !watchdog_) return {};
  auto loop = std::make_shared<notice_detail::watched_loop>(loop_name);
  {
    std::lock_guard lock(state_->guard);
    state_->loops.push_back(loop);
  }
  return heartbeat(state_, std::move(loop));
}

service_notice::heartbeat::heartbeat(std::shared_ptr<notice_detail::shared_state> state,
                                     std::shared_ptr<notice_detail::watched_loop> loop)
    : state_(std::move(state)), loop_(std::move(loop)) {}

service_notice::heartbeat::~heartbeat() {
  stop_watching();
}

service_notice::heartbeat& service_notice::heartbeat::operator=(heartbeat&& other) noexcept {
  if (this != &other) {
    stop_watching();
    state_ = std::move(other.state_);
    loop_ = std::move(other.loop_);
  }
  return *this;
}

void service_notice::heartbeat::beat() noexcept {
  if (!loop_) return;
  loop_->last_beat.store(now_ticks(), std::memory_order_relaxed);
  if (state_->stalled.load(std::memory_order_relaxed)) {
    std::unique_lock lock(state_->guard);
    state_->wanted.notify_one();
  }
}

void service_notice::heartbeat::stop_watching() noexcept {
  if (!loop_) return;
  {
    std::lock_guard lock(state_->guard);
    std::erase(state_->loops, loop_);
    // The loop that was stalled may be this one; the next turn looks again.
    state_->wanted.notify_one();
  }
  loop_.reset();
  state_.reset();
}

}  // namespace k2term
