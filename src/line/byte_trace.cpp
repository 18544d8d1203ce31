#include "line/byte_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "base/quiet_thread.h"
#include "base/write_all.h"

namespace k2term {

namespace {

// Why the trace's file takes no more, in the operator's words.
std::string why_not_written(int error) {
  if (error == EPIPE) return "the program reading it has gone";
  return std::strerror(error);
}

}  // namespace

byte_trace::~byte_trace() {
  {
    const std::lock_guard<std::mutex> lock(guard_);
    stopping_ = true;
  }
  changed_.notify_all();
  // What waits for a FIFO's reader that has stopped reading would hold the end for ever.
  stop_wake_.wake();
  if (writer_.joinable()) writer_.join();
}

std::string byte_trace::open(const std::string& path) {
  path_ = path;
  // O_NONBLOCK: a FIFO that no program reads, or a terminal waiting for its carrier, would
  // hold the start in open(), where the signals that end the program are already blocked.
  file_.reset(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!file_) {
    const int error = errno;
    struct stat found {};
    if (error == ENXIO && ::stat(path.c_str(), &found) == 0 && S_ISFIFO(found.st_mode)) {
      return "cannot write the trace " + path +
             ": no program reads this FIFO (start its reader first)";
    }
    return "cannot write the trace " + path + ": " + std::strerror(error);
  }
  struct stat opened {};
  regular_ = ::fstat(file_.get(), &opened) == 0 && S_ISREG(opened.st_mode);

  // The first record is written before the radio hears anything, so a file that takes
  // nothing (a full disk, /dev/full, a file at its size limit) is refused at the start
  // rather than found out while the operator works.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  waiting_.push_back({now, std::chrono::steady_clock::now(), "trace starts", {}, true});
  try {
    writer_ = start_quiet_thread([this] { write_loop(); });
  } catch (const std::system_error& e) {
    waiting_.clear();
    file_.reset();
    return "cannot write the trace " + path + ": " + e.what();
  }
  std::unique_lock<std::mutex> lock(guard_);
  changed_.wait_for(lock, open_patience, [&] { return first_written_; });
  opening_ = false;
  if (first_error_ == 0) return {};
  const int error = first_error_;
  stopping_ = true;
  lock.unlock();
  changed_.notify_all();
  writer_.join();
  file_.reset();
  return "cannot write the trace " + path + ": " + why_not_written(error);
}

void byte_trace::client(std::string_view client, bool inbound, std::string_view bytes) {
  add_whole(std::string(inbound ? "from " : "to ") + std::string(client), bytes);
}

void byte_trace::add_whole(std::string who, std::string_view bytes) {
  if (!file_ || ended_.load() || bytes.empty()) return;
  record r{{}, std::chrono::steady_clock::now(), std::move(who), std::string(bytes), true};
  ::clock_gettime(CLOCK_REALTIME, &r.at);
  {
    const std::lock_guard<std::mutex> lock(guard_);
    if (waiting_bytes_ + bytes.size() > max_waiting) {
      dropped_bytes_ += bytes.size();
      return;
    }
    waiting_bytes_ += bytes.size();
    waiting_.push_back(std::move(r));
  }
  changed_.notify_one();
}

// Each reply and each command becomes one record, however many reads or writes it took.
void byte_trace::add_framed(direction d, std::string_view bytes) {
  if (!file_ || ended_.load() || bytes.empty()) return;
  timespec at{};
  ::clock_gettime(CLOCK_REALTIME, &at);
  const auto now = std::chrono::steady_clock::now();
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(guard_);
    record*& open = open_[d];
    if (open != nullptr && now - open->last >= reply_pause) {
      close_locked(d);
      wake = true;
    }
    while (!bytes.empty()) {
      const std::size_t end = bytes.find(';');
      const std::size_t room = max_record - (open != nullptr ? open->bytes.size() : 0);
      const std::size_t take =
          std::min(end == std::string_view::npos ? bytes.size() : end + 1, room);
      const std::string_view piece = bytes.substr(0, take);
      bytes.remove_prefix(take);
      if (waiting_bytes_ + take > max_waiting) {
        dropped_bytes_ += take;
        if (open != nullptr) close_locked(d);
        wake = true;
        continue;
      }
      if (open == nullptr) {
        waiting_.push_back({at, now, d == to ? "to radio" : "from radio", {}, false});
        open = &waiting_.back();
        wake = true;  // the writer times the pause of the record at its front
      }
      open->bytes += piece;
      open->last = now;
      waiting_bytes_ += take;
      if (open->bytes.back() == ';' || open->bytes.size() >= max_record) {
        close_locked(d);
        wake = true;
      }
    }
  }
  if (wake) changed_.notify_one();
}

void byte_trace::close_locked(direction d) {
  open_[d]->whole = true;
  open_[d] = nullptr;
}

void byte_trace::close_all_locked() {
  for (const direction d : {to, from}) {
    if (open_[d] != nullptr) close_locked(d);
  }
}

bool byte_trace::ready_locked() const {
  return dropped_bytes_ != 0 || (!waiting_.empty() && waiting_.front().whole);
}

// 2026-12-21T02:33:20.123456Z to radio AI2;
// Bytes outside printable ASCII, and the backslash, are written as \xNN so that every record
// is one line and the radio's 8-bit display bytes survive being mailed.
std::string byte_trace::format(const record& r) const {
  tm utc{};
  ::gmtime_r(&r.at.tv_sec, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                r.at.tv_nsec / 1000);
  std::string line = stamp + r.who;
  if (!r.bytes.empty()) line += ' ';
  for (const char c : r.bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      line += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    }
  }
  return line + '\n';
}

void byte_trace::write_loop() {
  name_this_thread("trace");
  std::unique_lock<std::mutex> lock(guard_);
  for (;;) {
    // Only whole records are written, in the order of their first bytes: a reply still
    // arriving holds back what came after it, until its ";" or its pause.
    for (;;) {
      if (stopping_) close_all_locked();
      if (!waiting_.empty() && !waiting_.front().whole &&
          std::chrono::steady_clock::now() - waiting_.front().last >= reply_pause) {
        for (const direction d : {to, from}) {
          if (open_[d] == &waiting_.front()) close_locked(d);
        }
      }
      if (ready_locked()) break;
      if (stopping_) return;
      if (waiting_.empty()) {
        changed_.wait(lock);
      } else {
        changed_.wait_until(lock, waiting_.front().last + reply_pause);
      }
    }
    std::vector<record> taken;
    while (!waiting_.empty() && waiting_.front().whole) {
      waiting_bytes_ -= waiting_.front().bytes.size();
      taken.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    const std::uint64_t dropped = std::exchange(dropped_bytes_, 0);
    writing_ = true;
    lock.unlock();

    std::string text;
    if (dropped != 0) {
      text += "... " + std::to_string(dropped) + " bytes not traced: the trace file was slow\n";
    }
    for (const record& r : taken) text += format(r);
    const int error = ended_.load() ? 0 : write_out(text);

    lock.lock();
    writing_ = false;
    const bool first = !first_written_;
    first_written_ = true;
    if (error != 0 && opening_ && first) first_error_ = error;
    changed_.notify_all();
    if (error == 0) continue;
    if (first_error_ != 0) return;  // open() tells it, and the trace is not started
    lock.unlock();
    if (tell_) tell_("Trace stopped: cannot write " + path_ + ": " + why_not_written(error));
    lock.lock();
  }
}

// Writes text, or what the file's bound leaves of the trace. Returns 0, or the errno of a
// failed write: the trace then ends there, with a whole record where the disk allows.
int byte_trace::write_out(const std::string& text) {
  if (written_ + text.size() > file_limit_) {
    ended_.store(true);
    write_all(file_.get(),
              "... trace ends: " + std::to_string(file_limit_) + " bytes written in this run\n", -1,
              stop_wake_.read_fd());
    return 0;
  }
  const write_result w = write_all(file_.get(), text, -1, stop_wake_.read_fd());
  written_ += w.written;
  if (w.error == 0) return 0;
  ended_.store(true);
  if (w.error == EINTR) return 0;  // the destructor's: the end of the program, no failure
  stop_writing(w.error, text, w.written);
  return w.error;
}

// A record torn by a full disk is cut back off a regular file, and what room that frees takes
// the record of why the trace ends, when it fits whole.
void byte_trace::stop_writing(int error, std::string_view text, std::size_t written) {
  if (!regular_) return;
  const int fd = file_.get();
  const std::size_t last_end = text.substr(0, written).rfind('\n');
  const std::size_t torn = written - (last_end == std::string_view::npos ? 0 : last_end + 1);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return;
  off_t whole = end;
  if (torn > 0 && static_cast<std::size_t>(end) >= torn) {
    whole = end - static_cast<off_t>(torn);
    if (::ftruncate(fd, whole) != 0) return;
  }
  const std::string note = "... trace ends: " + why_not_written(error) + "\n";
  const write_result w = write_all(fd, note, 0);
  if (w.error != 0 && w.written > 0) (void)!::ftruncate(fd, whole);
}

void byte_trace::finish(std::chrono::steady_clock::time_point deadline) {
  if (!file_) return;
  std::unique_lock<std::mutex> lock(guard_);
  close_all_locked();
  changed_.notify_all();
  changed_.wait_until(lock, deadline, [&] { return waiting_.empty() && !writing_; });
}

}  // namespace k2term
