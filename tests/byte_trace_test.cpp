// The byte trace's file: one line a record, every byte readable, one record a reply or a
// command however the line cut it, a bound on what one run appends and on what waits for the
// disk, and a file that stops taking records told once, with the trace ending whole.
#include "line/byte_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig_wait.h"
#include "text_file.h"

namespace {

using k2rig::file_text;
using k2rig::lines_of;

using namespace k2term;
using std::chrono::steady_clock;

struct temp_dir {
  std::string path;
  temp_dir() {
    std::string pattern = testing::TempDir() + "k2term-trace-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// "2026-12-21T02:33:20.123456Z to radio AI2;" -> "to radio AI2;"
std::string without_stamp(const std::string& record) {
  return record.size() > 28 && record[27] == ' ' ? record.substr(28) : record;
}

std::vector<std::string> records_without_stamps(const std::string& text) {
  std::vector<std::string> records;
  for (const std::string& line : lines_of(text)) records.push_back(without_stamp(line));
  return records;
}

// The time a record is stamped with, in microseconds since the epoch.
long long stamp_us(const std::string& record) {
  tm t{};
  if (::strptime(record.c_str(), "%Y-%m-%dT%H:%M:%S", &t) == nullptr) return -1;
  return static_cast<long long>(::timegm(&t)) * 1'000'000 + std::atoll(record.c_str() + 20);
}

long long now_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Every line of a trace is a stamped record of printable ASCII, or a note of the trace's own
// ("... ").
bool is_whole_record(const std::string& line) {
  const bool printable =
      std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (!printable) return false;
  if (line.starts_with("... ")) return line.size() > 4;
  // 2026-12-21T02:33:20.123456Z WHO ...
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() <= shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == shape[i];
    if (!ok) return false;
  }
  const std::string rest = line.substr(shape.size());
  return rest.starts_with("to ") || rest.starts_with("from ") || rest == "trace starts";
}

// True once the file's text satisfies done; a file gives nothing to block on.
bool file_becomes(const std::string& path, const std::function<bool(const std::string&)>& done) {
  return k2rig::eventually([&] { return done(file_text(path)); });
}

constexpr auto kPatience = std::chrono::seconds(10);
// One character time of the radio's line, 4800 baud with 11 bits a character.
constexpr std::chrono::nanoseconds kCharTime{11'000'000'000LL / 4800};

TEST(ByteTrace, WritesOneReadableLineARecordAndAppendsToWhatWasThere) {
  temp_dir dir;
  const std::string path = dir.file("trace");
  std::ofstream(path) << "an earlier run\n";
  {
    byte_trace trace;
    ASSERT_EQ(trace.open(path), "");
    trace.to_radio("AI2;K22;");
    trace.from_radio("DS\xb0\x31;");
    trace.client("127.0.0.1:40312", true, "f\n");
    trace.client("127.0.0.1:40312", false, "14060000\n");
  }
  const std::string text = file_text(path);
  ASSERT_TRUE(text.starts_with("an earlier run\n")) << text;
  const auto lines = lines_of(text.substr(15));
  for (const std::string& line : lines) EXPECT_TRUE(is_whole_record(line)) << line;
  EXPECT_EQ(records_without_stamps(text.substr(15)),
            (std::vector<std::string>{"trace starts", "to radio AI2;", "to radio K22;",
                                      "from radio DS\\xB01;", "from 127.0.0.1:40312 f\\x0A",
                                      "to 127.0.0.1:40312 14060000\\x0A"}));
}

// A person reads the trace, and a mail program carries it: what is not printable ASCII, and the
// backslash that would make \xNN ambiguous, is written \xNN with two capital hex digits.
TEST(ByteTrace, WritesEveryByteAPersonCannotReadAsItsHexCode) {
  struct row {
    std::string bytes;
    std::string written;
  };
  const std::vector<row> rows = {
      {"FA00007040000", "FA00007040000"},
      {" !~", " !~"},
      {"\\", "\\x5C"},
      {"\\x41", "\\x5Cx41"},
      {"\r\n", "\\x0D\\x0A"},
      {std::string("\0\x1f", 2), "\\x00\\x1F"},
      {"\x7f\x80\xb0\xff", "\\x7F\\x80\\xB0\\xFF"},
  };
  temp_dir dir;
  {
    byte_trace trace;
    ASSERT_EQ(trace.open(dir.file("trace")), "");
    for (const row& r : rows) trace.client("c", true, r.bytes);
  }
  const auto records = records_without_stamps(file_text(dir.file("trace")));
  ASSERT_EQ(records.size(), rows.size() + 1) << file_text(dir.file("trace"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(records[i + 1], "from c " + rows[i].written);
  }
}

// The radio's replies come a character at a time at 4800 baud: each is still one record,
// stamped when its first byte came; a command that went in two writes is one record, and two
// commands in one write are two.
TEST(ByteTrace, RecordsEachReplyAndEachCommandWholeStampedWithItsFirstByte) {
  temp_dir dir;
  const std::string path = dir.file("trace");
  long long before_first = 0;
  long long after_first = 0;
  {
    byte_trace trace;
    ASSERT_EQ(trace.open(path), "");
    trace.to_radio("AI2;K22;");
    const std::string reply = "FW040031;IF00014060000     +000000 0003000001 ;";
    auto next = steady_clock::now();
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (i == 0) before_first = now_us();
      trace.from_radio(reply.substr(i, 1));
      if (i == 0) after_first = now_us();
      next += kCharTime;
      std::this_thread::sleep_until(next);  // the line's own pace
    }
    trace.to_radio("FA0000");
    trace.to_radio("7040000;");
  }
  const std::string text = file_text(path);
  EXPECT_EQ(records_without_stamps(text),
            (std::vector<std::string>{
                "trace starts", "to radio AI2;", "to radio K22;", "from radio FW040031;",
                "from radio IF00014060000     +000000 0003000001 ;", "to radio FA00007040000;"}))
      << text;
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 4u);
  const long long stamp = stamp_us(lines[3]);
  EXPECT_GE(stamp, before_first) << lines[3];
  EXPECT_LE(stamp, after_first) << lines[3] << ": not the time of the reply's first byte";
}

// A reply that stops short is recorded as it stands once the line has been quiet for the
// pause, not before, and in its place by time: what came after its first byte waits for it.
TEST(ByteTrace, AReplyThatStopsShortIsRecordedAfterThePauseInItsPlace) {
  temp_dir dir;
  const std::string path = dir.file("trace");
  byte_trace trace;
  ASSERT_EQ(trace.open(path), "");
  const auto before_last_byte = steady_clock::now();
  trace.from_radio("IF0001");
  trace.to_radio("FA;");
  const auto has_both = [](const std::string& text) {
    return text.find("from radio IF0001\n") != std::string::npos &&
           text.find("to radio FA;\n") != std::string::npos;
  };
  ASSERT_TRUE(file_becomes(path, has_both)) << file_text(path);
  EXPECT_GE(steady_clock::now() - before_last_byte, byte_trace::reply_pause)
      << "the reply was cut before the line had paused";
  trace.from_radio("4060000;");
  trace.finish(steady_clock::now() + kPatience);
  EXPECT_EQ(records_without_stamps(file_text(path)),
            (std::vector<std::string>{"trace starts", "from radio IF0001", "to radio FA;",
                                      "from radio 4060000;"}));
}

// Noise with no ";" (a wrong baud rate) is cut into bounded records, none lost.
TEST(ByteTrace, BytesWithoutAnEndAreCutIntoBoundedRecords) {
  temp_dir dir;
  {
    byte_trace trace;
    ASSERT_EQ(trace.open(dir.file("trace")), "");
    trace.from_radio(std::string(1000, 'x'));
  }
  const auto records = records_without_stamps(file_text(dir.file("trace")));
  const std::string whole = "from radio " + std::string(byte_trace::max_record, 'x');
  EXPECT_EQ(records, (std::vector<std::string>{"trace starts", whole, whole, whole,
                                               "from radio " + std::string(1000 - 768, 'x')}));
}

TEST(ByteTrace, StopsAtItsBoundWithARecordSayingSo) {
  temp_dir dir;
  {
    byte_trace trace(4096);
    ASSERT_EQ(trace.open(dir.file("trace")), "");
    for (int i = 0; i < 1000; ++i) {
      trace.from_radio("FA00007040000;");
      trace.finish(steady_clock::now() + kPatience);
    }
  }
  const std::string text = file_text(dir.file("trace"));
  EXPECT_LE(text.size(), 4096u + 100u);
  EXPECT_TRUE(text.ends_with("... trace ends: 4096 bytes written in this run\n")) << text.size();
}

// A reader that falls behind holds up the writer; past a megabyte waiting, records are dropped
// and counted in the trace, every byte either kept or counted, and the radio's side never
// waits.
TEST(ByteTrace, FallsBehindByItsBoundAtMostAndCountsWhatItDropped) {
  temp_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string reply = "FA00007040000;";
  std::size_t sent = 0;
  std::string read_back;
  {
    byte_trace trace;
    ASSERT_EQ(trace.open(fifo), "");
    const auto start = steady_clock::now();
    for (; sent < 3 * byte_trace::max_waiting; sent += reply.size()) trace.from_radio(reply);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << "the line waited";
    std::atomic<bool> done{false};
    std::thread drain([&] {
      char buf[65536];
      while (!done.load()) {
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;  // 20 ms: only to look at done again
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) read_back.append(buf, static_cast<std::size_t>(n));
      }
      for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) {
        read_back.append(buf, static_cast<std::size_t>(n));
      }
    });
    trace.finish(steady_clock::now() + kPatience);
    done.store(true);
    drain.join();
  }
  ::close(reader);
  // Drops may come in more than one run, each counted in the next record written.
  const std::string note = " bytes not traced: the trace file was slow";
  std::size_t kept = 0;
  std::size_t lost = 0;
  for (const std::string& line : lines_of(read_back)) {
    ASSERT_TRUE(is_whole_record(line)) << line;
    if (without_stamp(line) == "from radio " + reply) kept += reply.size();
    if (line.starts_with("... ") && line.ends_with(note)) lost += std::stoull(line.substr(4));
  }
  EXPECT_EQ(kept + lost, sent) << "bytes neither traced nor counted";
  // Kept at most: what the pipe took, the batch the writer held, and the bound waiting.
  EXPECT_LE(kept, 2 * byte_trace::max_waiting + 65536) << "more than the bound was kept";
  EXPECT_GT(kept, 1000u);
}

TEST(ByteTrace, AFileThatCannotBeWrittenIsSaidAtOnce) {
  byte_trace trace;
  const std::string why = trace.open("/nonexistent-dir/trace");
  EXPECT_EQ(why, "cannot write the trace /nonexistent-dir/trace: No such file or directory");
}

// /dev/full takes nothing: the first record finds that out before the program goes on.
TEST(ByteTrace, DevFullIsRefusedAtTheStart) {
  byte_trace trace;
  EXPECT_EQ(trace.open("/dev/full"), "cannot write the trace /dev/full: No space left on device");
}

// A FIFO that no program reads would hold open() for ever; it is refused at once.
TEST(ByteTrace, AFifoThatNoProgramReadsIsRefusedAtOnce) {
  temp_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  byte_trace trace;
  auto opened = std::async(std::launch::async, [&] { return trace.open(fifo); });
  if (opened.wait_for(kPatience) != std::future_status::ready) {
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ADD_FAILURE() << "open() waits for a reader of the FIFO";
    opened.wait();
    ::close(release);
    return;
  }
  EXPECT_EQ(opened.get(), "cannot write the trace " + fifo +
                              ": no program reads this FIFO (start its reader first)");
}

// What a failed file told, collected from the writer's thread.
struct told_lines {
  std::mutex guard;
  std::vector<std::string> lines;
  void operator()(std::string_view text) {
    const std::lock_guard<std::mutex> lock(guard);
    lines.emplace_back(text);
  }
  std::vector<std::string> all() {
    const std::lock_guard<std::mutex> lock(guard);
    return lines;
  }
};

TEST(ByteTrace, AFifoWhoseReaderGoesIsToldOnce) {
  temp_dir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  told_lines told;
  byte_trace trace;
  trace.on_failure([&told](std::string_view text) { told(text); });
  ASSERT_EQ(trace.open(fifo), "");
  ::close(reader);
  const auto until = steady_clock::now() + kPatience;
  while (told.all().empty() && steady_clock::now() < until) {
    trace.to_radio("FA;");
    trace.finish(until);
  }
  for (int i = 0; i < 20; ++i) {
    trace.to_radio("FA;");
    trace.finish(until);
  }
  EXPECT_EQ(told.all(), (std::vector<std::string>{"Trace stopped: cannot write " + fifo +
                                                  ": the program reading it has gone"}));
}

// Runs body in a child process of its own, for what would change this process for good: a
// file size limit, a mount. Returns what body returned, or nullopt when the child could not
// run it (the exit status 77 skips).
struct child_result {
  int status = -1;
  std::string output;
};
child_result in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int code = 0;
    std::string text;
    try {
      text = body();
    } catch (int skip) {
      code = skip;
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(out[1]);
  child_result result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Feeds the trace until its file fails, then some more, and returns what was told and the
// file's text, separated by a form feed.
std::string fill_until_told(const std::string& path) {
  told_lines told;
  byte_trace trace;
  trace.on_failure([&told](std::string_view text) { told(text); });
  if (const std::string why = trace.open(path); !why.empty()) return "open: " + why + "\f";
  const auto until = steady_clock::now() + kPatience;
  while (told.all().empty() && steady_clock::now() < until) {
    trace.to_radio("FA00007040000;");
    trace.from_radio("FA00007040000;");
    trace.finish(until);
  }
  for (int i = 0; i < 50; ++i) {
    trace.to_radio("BG;");
    trace.finish(until);
  }
  std::string result;
  for (const std::string& line : told.all()) result += line + "\n";
  return result + "\f" + file_text(path);
}

void expect_whole_and_told_once(const child_result& child, const std::string& path,
                                const std::string& error) {
  const std::size_t split = child.output.find('\f');
  ASSERT_NE(split, std::string::npos) << child.output;
  EXPECT_EQ(child.output.substr(0, split),
            "Trace stopped: cannot write " + path + ": " + error + "\n");
  const std::string text = child.output.substr(split + 1);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the trace ends in a torn record:\n" << text;
  const auto lines = lines_of(text);
  ASSERT_GT(lines.size(), 2u) << text;
  for (const std::string& line : lines) EXPECT_TRUE(is_whole_record(line)) << line;
  EXPECT_TRUE(lines.back().starts_with("20") || lines.back() == "... trace ends: " + error)
      << lines.back();
}

// A file at its size limit (the write fails with EFBIG; the writer takes no signal for it):
// told once, and the torn record cut back off, so the trace ends with a whole one.
TEST(ByteTrace, AFileAtItsSizeLimitIsToldOnceAndEndsWithAWholeRecord) {
  temp_dir dir;
  const std::string path = dir.file("trace");
  const child_result child = in_child([&] {
    const rlimit limit{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw 77;
    return fill_until_told(path);
  });
  if (child.status == 77) GTEST_SKIP() << "no file size limit could be set";
  ASSERT_EQ(child.status, 0) << child.output;
  expect_whole_and_told_once(child, path, "File too large");
  EXPECT_LE(file_text(path).size(), 1000u);
}

// A full disk: a small tmpfs of a mount namespace of the child's own.
TEST(ByteTrace, AFullDiskIsToldOnceAndTheTraceEndsWithAWholeRecord) {
  temp_dir dir;
  const std::string path = dir.file("trace");
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const child_result child = in_child([&] {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) throw 77;
    const auto put = [](const std::string& file, const std::string& text) {
      std::ofstream(file) << text;
    };
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw 77;
    if (::mount("k2term-test", dir.path.c_str(), "tmpfs", 0, "size=8k") != 0) throw 77;
    return fill_until_told(path);
  });
  if (child.status == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(child.status, 0) << child.output;
  expect_whole_and_told_once(child, path, "No space left on device");
}

}  // namespace
