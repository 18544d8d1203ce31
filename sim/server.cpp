// The serving loop: everything here runs on the loop's thread.
#include "sim/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace k2sim {
namespace {

constexpr std::size_t reply_text_cap = 4096;
// Merging small replies into one queued piece saves allocations; the cap keeps a piece that is
// being sent while more arrives from growing without end.
constexpr std::size_t merge_limit = 4096;
constexpr std::int64_t ns_per_ms = 1'000'000;

unique_fd pipe_end(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return unique_fd(fd);
}

}  // namespace

server::server(server_options options)
    : options_(options),
      radio_(options.seed),
      clock_(!options.fast),
      spin_random_(options.seed ^ 0x0123'4567'89AB'CDEFULL),
      radio_time_(monotonic_now()) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  wake_read_ = pipe_end(ends[0]);
  wake_write_ = pipe_end(ends[1]);
  line_.emplace();
}

void server::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    try {
      run();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "k2sim: serving stopped: %s\n", error.what());
    }
  });
}

void server::run() {
  {
    std::lock_guard lock(tasks_mutex_);
    loop_active_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  auto finish = [this] {
    // Tasks posted while the loop was ending still run, so no caller waits forever.
    std::lock_guard lock(tasks_mutex_);
    for (auto& item : tasks_) {
      try {
        item->work();
      } catch (...) {
        item->error = std::current_exception();
      }
      item->done = true;
    }
    tasks_.clear();
    loop_active_ = false;
    tasks_done_.notify_all();
  };
  try {
    if (options_.spin) next_spin_ = monotonic_now();
    while (!stop_requested_.load()) serve_once();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void server::serve_once() {
  const int master = line_ ? line_->master_fd() : -1;
  const std::uint64_t generation = line_generation_;
  std::array<pollfd, 2> fds{};
  fds[0] = {wake_read_.get(), POLLIN, 0};
  fds[1] = {master, static_cast<short>(POLLIN | (line_blocked_ ? POLLOUT : 0)), 0};
  if (::poll(fds.data(), fds.size(), poll_timeout_ms(monotonic_now())) < 0 && errno != EINTR) {
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  if ((fds[0].revents & POLLIN) != 0) {
    std::array<char, 64> drain{};
    while (::read(wake_read_.get(), drain.data(), drain.size()) > 0) {
    }
  }
  catch_up_radio(monotonic_now());
  if (power_on_requested_.exchange(false)) {
    radio_.front_panel_power_on();
    framer_.reset();
  }
  run_posted_tasks();
  // A task may have replaced the line; its old descriptor's events mean nothing then.
  const bool same_line = line_ && generation == line_generation_;
  if (same_line && (fds[1].revents & POLLOUT) != 0) {
    line_blocked_ = false;
    clock_.start_burst(monotonic_now());
  }
  if (same_line && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_commands();
  spin_if_due(monotonic_now());
  write_due_output();
  deliver_hooks();
}

int server::poll_timeout_ms(mono_ns now) const {
  std::optional<mono_ns> next;
  if (line_ && !line_blocked_ && !output_.empty()) {
    next = output_.front().bytes.empty() ? now : clock_.next_deadline();
  }
  if (options_.spin) next = std::min(next.value_or(next_spin_), next_spin_);
  if (const std::int64_t change = radio_.next_change_ns(); change >= 0) {
    // A millisecond after it is due, so the change has surely happened when the loop wakes.
    const mono_ns at = radio_time_ + change + ns_per_ms;
    next = std::min(next.value_or(at), at);
  }
  if (!next) return -1;
  // Rounded down: the loop wakes a little early and sleeps the rest precisely.
  return static_cast<int>(std::clamp<mono_ns>((*next - now) / ns_per_ms, 0, 60'000));
}

void server::read_commands() {
  std::array<char, 4096> buffer{};
  const std::size_t got = line_->read_some(buffer.data(), buffer.size());
  const std::uint64_t generation = line_generation_;
  framer_.push(std::string_view(buffer.data(), got), [&](std::string_view command) {
    // The rest of what the old line delivered is gone with it if a hook made the radio vanish.
    if (generation != line_generation_) return;
    commands_received_.fetch_add(1);
    if (command_hook_) {
      // A copy, so a hook that replaces the hook does not destroy the one running.
      const text_hook hook = command_hook_;
      hook(command);
      if (generation != line_generation_) return;
    }
    queue_replies(radio_.execute(command));
  });
}

void server::catch_up_radio(mono_ns now) {
  if (now <= radio_time_) return;
  radio_.let_time_pass(now - radio_time_);
  radio_time_ = now;
}

void server::queue_output(std::string bytes, bool from_radio) {
  if (bytes.empty() || !line_) return;
  if (from_radio) reply_bytes_waiting_ += bytes.size();
  if (output_.empty()) clock_.start_burst(monotonic_now());
  pending_output* last = output_.empty() ? nullptr : &output_.back();
  if (last != nullptr && !last->bytes.empty() && last->from_radio == from_radio &&
      last->bytes.size() < merge_limit) {
    last->bytes += bytes;
    return;
  }
  output_.push_back({std::move(bytes), 0, 0, from_radio});
}

// Whole replies only: a controller that reads again later finds every reply intact.
void server::queue_replies(std::string_view replies) {
  while (!replies.empty()) {
    const std::size_t end = replies.find(';');
    const std::size_t length = end == std::string_view::npos ? replies.size() : end + 1;
    if (reply_bytes_waiting_ + length <= reply_queue_limit) {
      queue_output(std::string(replies.substr(0, length)), true);
    } else {
      replies_dropped_.fetch_add(1);
    }
    replies.remove_prefix(length);
  }
  reply_bytes_waiting_now_.store(reply_bytes_waiting_);
}

void server::queue_gap(std::int64_t gap_ns) {
  if (gap_ns <= 0 || !line_) return;
  if (output_.empty()) clock_.start_burst(monotonic_now());
  output_.push_back({std::string{}, 0, gap_ns});
}

void server::write_due_output() {
  while (line_ && !line_blocked_ && !output_.empty()) {
    pending_output& front = output_.front();
    if (front.bytes.empty()) {
      clock_.pause(front.gap_ns);
      output_.pop_front();
      continue;
    }
    mono_ns now = monotonic_now();
    const mono_ns deadline = clock_.next_deadline();
    if (deadline > now) {
      // Further off than poll can time reliably: let poll wait, listening meanwhile.
      if (deadline - now >= ns_per_ms) return;
      sleep_until(deadline);
      now = monotonic_now();
    }
    const std::string_view unsent = std::string_view(front.bytes).substr(front.sent);
    const std::size_t due = clock_.due(now, unsent.size());
    const std::size_t put = line_->write_some(unsent.substr(0, due));
    note_written(unsent.substr(0, put));
    clock_.sent(put);
    front.sent += put;
    if (front.from_radio) {
      reply_bytes_waiting_ -= put;
      reply_bytes_waiting_now_.store(reply_bytes_waiting_);
    }
    if (put < due) {
      line_blocked_ = true;
      return;
    }
    if (front.sent == front.bytes.size()) output_.pop_front();
  }
}

void server::note_written(std::string_view bytes) {
  bytes_sent_.fetch_add(bytes.size());
  for (char c : bytes) {
    if (partial_reply_.size() < reply_text_cap) partial_reply_ += c;
    if (c != ';') continue;
    replies_sent_.fetch_add(1);
    if (reply_hook_) replies_for_hook_.push_back(std::move(partial_reply_));
    partial_reply_.clear();
  }
}

void server::spin_if_due(mono_ns now) {
  if (!options_.spin || now < next_spin_) return;
  queue_replies(radio_.spin());
  next_spin_ = now + spin_random_.between(300, 2500) * ns_per_ms;
}

void server::deliver_hooks() {
  // Reply hooks run after the writing is done, so they may call back into the server freely.
  std::vector<std::string> replies;
  replies.swap(replies_for_hook_);
  for (const auto& reply : replies) {
    const text_hook hook = reply_hook_;
    if (hook) hook(reply);
  }
}

}  // namespace k2sim
