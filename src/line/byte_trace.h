// The byte trace: a timestamped record of every byte to and from the radio, and of the network
// port's requests and answers, for an operator whose radio does not answer to see why and send
// to someone who can tell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace k2term {

/// Appends records to a file from a thread of its own, so that a slow disk never slows the
/// line: recording copies the bytes into a bounded queue and returns.
class byte_trace {
 public:
  /// Most bytes a run appends to the file; past it the trace ends with a record saying so.
  static constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;
  /// Most bytes of records waiting for the disk; past it records are dropped, and the next one
  /// written says how many bytes were not traced.
  static constexpr std::size_t max_waiting = 1024 * 1024;

  /// file_limit bounds what this run appends (smaller only for tests).
  explicit byte_trace(std::size_t file_limit = max_file_bytes) : file_limit_(file_limit) {}
  /// Writes what is waiting, then stops the writer.
  ~byte_trace();
  byte_trace(const byte_trace&) = delete;
  byte_trace& operator=(const byte_trace&) = delete;

  /// Opens path for appending (made if missing) and starts the writer. Returns "" or, as a
  /// sentence for the operator, why the trace cannot be written.
  std::string open(const std::string& path);

  /// Bytes written to the radio.
  void to_radio(std::string_view bytes) { add("to radio", bytes); }
  /// Bytes read from the radio.
  void from_radio(std::string_view bytes) { add("from radio", bytes); }
  /// A network client's request (inbound) or an answer to it; client is "ADDRESS:PORT".
  void client(std::string_view client, bool inbound, std::string_view bytes);

  /// Waits until what is waiting is on the disk, or until the deadline: for a way out.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct record {
    timespec at;
    std::string who;
    std::string bytes;
  };
  void add(std::string_view who, std::string_view bytes);
  void write_loop();
  std::string format(const record& r) const;

  const std::size_t file_limit_;
  unique_fd file_;
  std::mutex guard_;
  std::condition_variable changed_;
  std::vector<record> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::uint64_t dropped_bytes_ = 0;
  bool writing_ = false;  // the writer holds records it took out of waiting_
  bool stopping_ = false;
  std::size_t written_ = 0;  // the writer's own
  bool full_ = false;        // the writer's own: file_limit_ reached
  std::thread writer_;
};

}  // namespace k2term
