// The console against a real pipe: what a slow, full or vanished reader of standard output
// does to the status lines and to the quit.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct pipe_ends {
  int read = -1;
  int write = -1;
  pipe_ends() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read = ends[0];
    write = ends[1];
    fcntl(write, F_SETFL, O_NONBLOCK);  // as another program on the terminal may leave it
    fcntl(write, F_SETPIPE_SZ, 4096);
  }
  ~pipe_ends() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

TEST(Console, ANonBlockingFullOutputLosesNoLine) {
  pipe_ends out;
  console screen(out.write);
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "S meter = " + std::to_string(i) + "\n";
  std::string got;
  std::thread reader([&] {
    char buf[256];  // a slow reader: small reads, the pipe full most of the time
    while (got.size() < want.size()) {
      const ssize_t n = ::read(out.read, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int i = 0; i < 5000; ++i) screen.print("S meter = " + std::to_string(i) + "\n");
  reader.join();
  EXPECT_EQ(got, want);
}

TEST(Console, TheLastLineFreesAPrintStuckBehindAReaderThatReadsNothing) {
  pipe_ends out;
  console screen(out.write);
  std::atomic<bool> returned{false};
  std::thread stuck([&] {
    screen.print(std::string(64 * 1024, 'x') + "\n");  // far more than the pipe holds
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "the print should be waiting for the reader";
  screen.print_last("Program exit\n");
  stuck.join();
  EXPECT_TRUE(returned);
  screen.print("after the last line\n");  // dropped: nothing follows the last line
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.read, buf, sizeof buf)) > 0 && got.size() < 70000;) {
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("after") != std::string::npos) break;
    fcntl(out.read, F_SETFL, O_NONBLOCK);
  }
  EXPECT_EQ(got.find("after"), std::string::npos);
}

TEST(Console, AVanishedReaderIsReportedOnce) {
  signal(SIGPIPE, SIG_IGN);  // as k2term's own threads hold it blocked: the write sees EPIPE
  pipe_ends out;
  close(out.read);
  out.read = -1;
  console screen(out.write);
  int reported = 0;
  screen.on_reader_gone([&] { ++reported; });
  screen.print("CW\n");
  screen.print("USB\n");
  EXPECT_EQ(reported, 1);
}

}  // namespace
