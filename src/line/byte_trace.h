// The byte trace: a timestamped record of every byte to and from the radio, and of the network
// port's requests and answers, for an operator whose radio does not answer to see why and send
// to someone who can tell.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "base/wake_pipe.h"

namespace k2term {

/// Appends records to a file from a thread of its own, so that a slow disk never slows the
/// line: recording copies the bytes into a bounded queue and returns.
///
/// The radio's bytes arrive at line pace, one or two a read, and a command may go in two
/// writes: both directions are gathered into one record a reply or command, up to and with its
/// ";", stamped with the time its first byte came or went. Records are written in the order of
/// those times.
class byte_trace {
 public:
  /// Most bytes a run appends to the file; past it the trace ends with a record saying so.
  static constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;
  /// Most bytes of records waiting for the disk; past it records are dropped, and the next one
  /// written says how many bytes were not traced.
  static constexpr std::size_t max_waiting = 1024 * 1024;
  /// A reply or command that has had no byte for this long is recorded as it stands, without
  /// its ";". At 4800 baud a byte follows the last in 2.3 ms, and a USB adapter holds bytes
  /// back for 16 ms at most: a reply this still has stopped.
  static constexpr std::chrono::milliseconds reply_pause{100};
  /// Longest record of the radio's line; longer runs of bytes without a ";" (noise, a wrong
  /// baud rate) are cut into records of this many bytes.
  static constexpr std::size_t max_record = 256;
  /// How long open() waits for the trace's first record to reach the file before it lets the
  /// program go on (a failure after it is told as a failure while running is).
  static constexpr std::chrono::seconds open_patience{1};

  /// file_limit bounds what this run appends (smaller only for tests).
  explicit byte_trace(std::size_t file_limit = max_file_bytes) : file_limit_(file_limit) {}
  /// Writes what is waiting, then stops the writer.
  ~byte_trace();
  byte_trace(const byte_trace&) = delete;
  byte_trace& operator=(const byte_trace&) = delete;

  /// Opens path for appending (made if missing) without waiting for anything, starts the
  /// writer, and writes a first record saying the trace starts. Returns "" or, as a sentence
  /// for the operator, why the trace cannot be written: a FIFO that no program reads, a full
  /// disk, a file at its size limit, /dev/full.
  std::string open(const std::string& path);

  /// Called once, from the writer's thread, when the file stops taking records while the
  /// program runs (a full disk, the file's size limit, a FIFO's reader gone), with a sentence
  /// for the operator. Set it before open().
  void on_failure(std::function<void(std::string_view)> tell) { tell_ = std::move(tell); }

  /// Bytes written to the radio.
  void to_radio(std::string_view bytes) { add_framed(to, bytes); }
  /// Bytes read from the radio.
  void from_radio(std::string_view bytes) { add_framed(from, bytes); }
  /// A network client's request (inbound) or an answer to it; client is "ADDRESS:PORT".
  void client(std::string_view client, bool inbound, std::string_view bytes);

  /// Waits until what is waiting, a reply still arriving too, is on the disk, or until the
  /// deadline: for a way out.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  enum direction { to, from };
  struct record {
    timespec at;                                 // the first byte's
    std::chrono::steady_clock::time_point last;  // the last byte's, for reply_pause
    std::string who;
    std::string bytes;
    bool whole = true;  // false while a reply or command is still arriving
  };
  void add_framed(direction d, std::string_view bytes);
  void add_whole(std::string who, std::string_view bytes);
  void close_locked(direction d);
  void close_all_locked();
  bool ready_locked() const;
  void write_loop();
  int write_out(const std::string& text);
  void stop_writing(int error, std::string_view text, std::size_t written);
  std::string format(const record& r) const;

  const std::size_t file_limit_;
  std::function<void(std::string_view)> tell_;
  std::string path_;
  unique_fd file_;
  bool regular_ = false;  // a regular file, which a torn record can be cut off
  wake_pipe stop_wake_;   // ends a write that waits for a FIFO's reader, for the destructor

  std::mutex guard_;
  std::condition_variable changed_;
  std::deque<record> waiting_;            // in the order of their first bytes
  record* open_[2] = {nullptr, nullptr};  // the command and the reply still arriving
  std::size_t waiting_bytes_ = 0;
  std::uint64_t dropped_bytes_ = 0;
  bool writing_ = false;  // the writer holds records it took out of waiting_
  bool stopping_ = false;
  bool opening_ = true;  // open() waits for the first record and tells its failure itself
  bool first_written_ = false;
  int first_error_ = 0;
  std::atomic<bool> ended_{false};  // the file takes no more records: nothing is queued

  // The writer's own.
  std::size_t written_ = 0;
  std::thread writer_;
};

}  // namespace k2term
