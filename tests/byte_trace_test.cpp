// The byte trace's file: one line a record, every byte readable, and a bound on what one run
// appends.
#include "line/byte_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace k2term;

struct temp_file {
  std::string path;
  temp_file() {
    char name[] = "/tmp/k2term-trace-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = name;
  }
  ~temp_file() { ::unlink(path.c_str()); }
  std::string text() const {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST(ByteTrace, WritesOneReadableLineARecordAndAppendsToWhatWasThere) {
  temp_file file;
  std::ofstream(file.path) << "an earlier run\n";
  {
    byte_trace trace;
    ASSERT_EQ(trace.open(file.path), "");
    trace.to_radio("AI2;K22;");
    trace.from_radio("DS\xb0\x31;\r\n\\");
    trace.client("127.0.0.1:40312", true, "f\n");
    trace.client("127.0.0.1:40312", false, "14060000\n");
  }
  const std::string text = file.text();
  EXPECT_TRUE(text.starts_with("an earlier run\n")) << text;
  const std::string rest = text.substr(15);
  // 2026-12-21T02:33:20.123456Z to radio AI2;K22;
  const auto records = std::count(rest.begin(), rest.end(), '\n');
  EXPECT_EQ(records, 4) << rest;
  EXPECT_NE(rest.find("Z to radio AI2;K22;\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Z from radio DS\\xB01;\\x0D\\x0A\\x5C\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Z from 127.0.0.1:40312 f\\x0A\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Z to 127.0.0.1:40312 14060000\\x0A\n"), std::string::npos) << rest;
  EXPECT_EQ(rest[4], '-') << "each record starts with its date and time";
}

TEST(ByteTrace, StopsAtItsBoundWithARecordSayingSo) {
  temp_file file;
  {
    byte_trace trace(4096);
    ASSERT_EQ(trace.open(file.path), "");
    for (int i = 0; i < 1000; ++i) {
      trace.from_radio("FA00007040000;");
      trace.finish(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
  }
  const std::string text = file.text();
  EXPECT_LE(text.size(), 4096u + 100u);
  EXPECT_TRUE(text.ends_with("... trace ends: 4096 bytes written in this run\n")) << text.size();
}

TEST(ByteTrace, AFileThatCannotBeWrittenIsSaidAtOnce) {
  byte_trace trace;
  const std::string why = trace.open("/nonexistent-dir/trace");
  EXPECT_EQ(why, "cannot write the trace /nonexistent-dir/trace: No such file or directory");
}

}  // namespace
