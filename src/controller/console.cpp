#include "controller/console.h"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>

#include "base/quiet_thread.h"
#include "base/write_all.h"

namespace k2term {

console::console(int out_fd) : out_fd_(out_fd) {}

console::~console() {
  {
    const std::lock_guard<std::mutex> lock(guard_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void console::redirect(std::ostream& out) {
  const std::lock_guard<std::mutex> lock(guard_);
  stream_ = &out;
}

void console::on_reader_gone(std::function<void()> action) {
  const std::lock_guard<std::mutex> lock(guard_);
  reader_gone_ = std::move(action);
}

// Started with the first line rather than at construction: by then main has blocked the
// signals the watcher takes, and the writer never takes one either way.
void console::start_writer_locked() {
  if (writer_.joinable()) return;
  if (direct_) return;
  try {
    writer_ = start_quiet_thread([this] { write_loop(); });
  } catch (const std::system_error&) {
    direct_ = true;  // no thread to write with: the printing thread writes, and may wait
  }
}

void console::print(std::string_view text) {
  std::unique_lock<std::mutex> lock(guard_);
  if (closed_ || broken_) return;
  if (stream_ != nullptr) {
    *stream_ << text << std::flush;
    return;
  }
  start_writer_locked();
  if (direct_) {
    write_directly_locked(text, -1);
    return;
  }
  // Wait for room; a text larger than the whole queue goes in once the queue is empty.
  changed_.wait(lock, [&] {
    return closed_ || broken_ || waiting_.empty() || waiting_.size() + text.size() <= max_waiting;
  });
  if (closed_ || broken_) return;
  waiting_ += text;
  changed_.notify_all();
}

void console::print_last(std::string_view last, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(guard_);
  if (closed_) return;
  closed_ = true;  // under the guard: every print after this one sees it
  if (broken_) return;
  if (stream_ != nullptr) {
    *stream_ << last << std::flush;
    return;
  }
  start_writer_locked();
  if (direct_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    write_directly_locked(last, static_cast<int>(std::max<long>(0, left.count())));
    return;
  }
  waiting_ += last;
  changed_.notify_all();
  changed_.wait_until(lock, deadline, [&] { return broken_ || (waiting_.empty() && !writing_); });
}

void console::write_directly_locked(std::string_view text, int wait_ms) {
  const write_result w = write_all(out_fd_, text, wait_ms);
  if (w.error != 0 && w.error != EAGAIN) broken_ = true;
}

void console::write_loop() {
  name_this_thread("console");
  std::unique_lock<std::mutex> lock(guard_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    std::string text;
    text.swap(waiting_);
    writing_ = true;
    changed_.notify_all();  // room for prints that wait
    lock.unlock();
    // Someone may have made standard output non-blocking, or the pipe may be full: wait for
    // room as long as it takes. Only this thread waits.
    const write_result w = write_all(out_fd_, text, -1);
    lock.lock();
    writing_ = false;
    if (w.error != 0) {
      broken_ = true;
      waiting_.clear();
      changed_.notify_all();
      if (w.error == EPIPE && reader_gone_) {
        const std::function<void()> gone = reader_gone_;
        lock.unlock();
        gone();
        lock.lock();
      }
      // A terminal that failed for good (hung up) takes no more lines; the writer stays for
      // the destructor.
      continue;
    }
    changed_.notify_all();
  }
}

}  // namespace k2term
