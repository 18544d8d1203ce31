// The server's public controls: they hand work to the loop's thread and wait for it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sim/server.h"

namespace k2sim {

server::~server() {
  stop();
  remove_symlink();
}

// Returns only once work has run, so callers' lambdas may capture their locals by reference. With
// no loop running, work runs here; otherwise it is queued and the caller sleeps until
// run_posted_tasks, or the end of run, marks it done. Whatever work throws reaches the caller
// either way.
void server::post(const std::function<void()>& work) {
  std::unique_lock lock(tasks_mutex_);
  // A hook or a task calling back in lands here: waiting would block the very thread that must do
  // the work. The lock goes first because work may post again.
  if (loop_active_ && std::this_thread::get_id() == loop_thread_) {
    lock.unlock();
    work();
    return;
  }
  if (!loop_active_) {
    // No loop runs: holding the lock keeps this apart from a loop that is starting.
    work();
    return;
  }
  auto item = std::make_shared<task>();
  item->work = work;
  tasks_.push_back(item);
  wake();
  tasks_done_.wait(lock, [&] { return item->done; });
  if (item->error) std::rethrow_exception(item->error);
}

// The batch is swapped out so that work runs without the lock and may itself call post. An
// exception is kept for post to rethrow, so one failing task does not stop the rest; the callers
// are released together after the last one.
void server::run_posted_tasks() {
  std::deque<std::shared_ptr<task>> batch;
  {
    std::lock_guard lock(tasks_mutex_);
    batch.swap(tasks_);
  }
  if (batch.empty()) return;
  for (auto& item : batch) {
    try {
      item->work();
    } catch (...) {
      item->error = std::current_exception();
    }
  }
  std::lock_guard lock(tasks_mutex_);
  for (auto& item : batch) item->done = true;
  tasks_done_.notify_all();
}

// Signal handlers get here through request_stop and request_power_on, so errno is put back for the
// code they interrupted.
void server::wake() noexcept {
  const int saved = errno;
  const char byte = 'w';
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
  errno = saved;
}

void server::request_stop() noexcept {
  stop_requested_.store(true);
  wake();
}

void server::stop() {
  request_stop();
  // A hook may call this on the loop's own thread, which cannot join itself; the loop then ends
  // after its current round.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string server::slave_path() {
  std::string path;
  post([&] { path = line_ ? line_->slave_path() : std::string{}; });
  return path;
}

void server::on_command(text_hook hook) {
  post([&] { command_hook_ = std::move(hook); });
}

void server::on_reply(text_hook hook) {
  post([&] { reply_hook_ = std::move(hook); });
}

void server::operate(const std::function<std::string(radio&)>& touch) {
  post([&] { queue_replies(touch(radio_)); });
}

radio_state server::state() {
  radio_state copy;
  post([&] {
    // The radio's clock moves only when it is told to, so it is brought up to now before the copy.
    catch_up_radio(monotonic_now());
    copy = radio_.state();
  });
  return copy;
}

void server::switch_power(bool on) {
  post([&] {
    catch_up_radio(monotonic_now());
    if (!on) {
      radio_.front_panel_power_off();
      return;
    }
    radio_.front_panel_power_on();
    framer_.reset();
  });
}

void server::request_power_on() noexcept {
  power_on_requested_.store(true);
  wake();
}

void server::send_raw(std::string bytes) {
  post([&] { queue_output(std::move(bytes)); });
}

void server::insert_gap(std::chrono::nanoseconds gap) {
  post([&] { queue_gap(gap.count()); });
}

// "AB" is queued as four pieces: A, gap, B, gap. None of them counts towards reply_queue_limit.
void server::send_with_gaps(std::string_view text, std::chrono::nanoseconds gap) {
  post([&] {
    if (!line_) return;
    for (char c : text) {
      // Separate pieces, so queue_output cannot merge the bytes back together.
      output_.push_back({std::string(1, c), 0, 0});
      if (output_.size() == 1) clock_.start_burst(monotonic_now());
      queue_gap(gap.count());
    }
  });
}

std::string server::vanish(bool come_back) {
  std::string path;
  post([&] {
    line_.reset();
    // serve_once and read_commands compare this number to discard events and bytes that belong to
    // the old line.
    ++line_generation_;
    output_.clear();
    reply_bytes_waiting_ = 0;
    reply_bytes_waiting_now_.store(0);
    line_blocked_ = false;
    framer_.reset();
    partial_reply_.clear();
    remove_symlink();
    if (!come_back) return;
    line_.emplace();
    point_symlink();
    path = line_->slave_path();
  });
  return path;
}

void server::create_symlink(const std::string& link_path) {
  post([&] {
    struct stat existing {};
    // lstat looks at the link itself, so even a dangling link may be replaced, while a file or
    // directory is refused.
    if (::lstat(link_path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
      throw std::system_error(EEXIST, std::generic_category(), "not a symbolic link: " + link_path);
    }
    symlink_path_ = link_path;
    point_symlink();
  });
}

// The link is replaced by rename, so a controller opening it never finds it missing halfway.
void server::point_symlink() {
  if (symlink_path_.empty() || !line_) return;
  // The temporary name is in the same directory, since rename cannot cross filesystems.
  const std::string fresh = symlink_path_ + ".k2sim-new";
  ::unlink(fresh.c_str());
  if (::symlink(line_->slave_path().c_str(), fresh.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "symlink " + fresh);
  }
  if (::rename(fresh.c_str(), symlink_path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    throw std::system_error(error, std::generic_category(), "rename to " + symlink_path_);
  }
}

void server::remove_symlink() {
  struct stat existing {};
  if (symlink_path_.empty() || ::lstat(symlink_path_.c_str(), &existing) != 0) return;
  if (S_ISLNK(existing.st_mode)) ::unlink(symlink_path_.c_str());
}

// Reads atomics without posting, so it does not wait for the loop; the values may belong to
// slightly different moments.
traffic_counters server::traffic() const {
  return {commands_received_.load(), replies_sent_.load(), bytes_sent_.load(),
          replies_dropped_.load(), reply_bytes_waiting_now_.load()};
}

}  // namespace k2sim
