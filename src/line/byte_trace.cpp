#include "line/byte_trace.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/quiet_thread.h"
#include "base/write_all.h"

namespace k2term {

byte_trace::~byte_trace() {
  {
    const std::lock_guard<std::mutex> lock(guard_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::string byte_trace::open(const std::string& path) {
  file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file_) return "cannot write the trace " + path + ": " + std::strerror(errno);
  try {
    writer_ = start_quiet_thread([this] { write_loop(); });
  } catch (const std::system_error& e) {
    file_.reset();
    return "cannot write the trace " + path + ": " + e.what();
  }
  return {};
}

void byte_trace::client(std::string_view client, bool inbound, std::string_view bytes) {
  add(std::string(inbound ? "from " : "to ") + std::string(client), bytes);
}

void byte_trace::add(std::string_view who, std::string_view bytes) {
  if (!file_ || bytes.empty()) return;
  record r{{}, std::string(who), std::string(bytes)};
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

// 2026-12-21T02:33:20.123456Z to radio AI2;K22;
// Bytes outside printable ASCII, and the backslash, are written as \xNN so that every record
// is one line and the radio's 8-bit display bytes survive being mailed.
std::string byte_trace::format(const record& r) const {
  tm utc{};
  ::gmtime_r(&r.at.tv_sec, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                r.at.tv_nsec / 1000);
  std::string line = stamp + r.who + ' ';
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
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty() || dropped_bytes_ != 0; });
    if (waiting_.empty() && dropped_bytes_ == 0) return;  // stopping, with nothing left
    std::vector<record> taken;
    taken.swap(waiting_);
    waiting_bytes_ = 0;
    const std::uint64_t dropped = std::exchange(dropped_bytes_, 0);
    writing_ = true;
    lock.unlock();
    std::string text;
    if (dropped != 0) {
      text += "... " + std::to_string(dropped) + " bytes not traced: the trace file was slow\n";
    }
    for (const record& r : taken) text += format(r);
    if (!full_ && written_ + text.size() > file_limit_) {
      text = "... trace ends: " + std::to_string(file_limit_) + " bytes written in this run\n";
      full_ = true;
      write_all(file_.get(), text, -1);
    } else if (!full_) {
      written_ += write_all(file_.get(), text, -1).written;
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

void byte_trace::finish(std::chrono::steady_clock::time_point deadline) {
  if (!file_) return;
  std::unique_lock<std::mutex> lock(guard_);
  changed_.wait_until(lock, deadline, [&] { return waiting_.empty() && !writing_; });
}

}  // namespace k2term
