// The k2sim program: its command line, and the real binary serving and running a command.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cli_options.h"
#include "sim/controller_end.h"

// Runs the simulator's command line at two levels: parse_cli is called directly on argument lists,
// and the built binary is spawned and judged by its output, exit status and response to signals.
// Each spawned run is held by a k2sim_process, which owns the child and the read ends of its two
// pipes. A serving run prints its device path first, and the test then talks to that device
// through a controller_end. A run given a command is read to the end of its output before its
// status is collected.
extern char** environ;

namespace {

// Rows with ok false are checked for an error only; the test returns before it looks at their
// other fields.
struct cli_case {
  std::vector<std::string_view> args;
  bool ok;
  bool fast;
  std::uint64_t seed;
  std::vector<std::string> run;
};

class SimCliParse : public ::testing::TestWithParam<cli_case> {};

TEST_P(SimCliParse, ReadsTheCommandLine) {
  const cli_case& c = GetParam();
  const k2sim::cli_parse parsed = k2sim::parse_cli(c.args);
  ASSERT_EQ(parsed.error.empty(), c.ok) << parsed.error;
  if (!c.ok) return;
  EXPECT_EQ(parsed.options.fast, c.fast);
  EXPECT_EQ(parsed.options.seed, c.seed);
  EXPECT_EQ(parsed.options.run_command, c.run);
}

// Everything after --run belongs to the command, so the third row's --fast ends up in run and
// leaves fast false. A seed must be a whole unsigned number: 12x and -1 are both refused.
INSTANTIATE_TEST_SUITE_P(Cases, SimCliParse,
                         ::testing::Values(cli_case{{}, true, false, 1, {}},
                                           cli_case{{"--fast", "--seed", "42"}, true, true, 42, {}},
                                           cli_case{
                                               {"--seed", "7", "--run", "k2term", "--fast", "-x"},
                                               true,
                                               false,
                                               7,
                                               {"k2term", "--fast", "-x"}},
                                           cli_case{{"--seed"}, false, false, 0, {}},
                                           cli_case{{"--seed", "12x"}, false, false, 0, {}},
                                           cli_case{{"--seed", "-1"}, false, false, 0, {}},
                                           cli_case{{"--run"}, false, false, 0, {}},
                                           cli_case{{"--slow"}, false, false, 0, {}}));

// A k2sim process with its standard output and error read through pipes.
class k2sim_process {
 public:
  explicit k2sim_process(std::vector<std::string> args) {
    args.insert(args.begin(), K2SIM_PROGRAM);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken after the insert, which may
    // move those strings.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    EXPECT_EQ(::pipe(out.data()), 0);
    EXPECT_EQ(::pipe(err.data()), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, a read meets end of file once no other process holds
    // them.
    out_ = out[0];
    err_ = err[0];
  }
  // After wait() pid_ is -1 and must not reach kill(), where -1 means every process the caller may
  // signal.
  ~k2sim_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  k2sim_process(const k2sim_process&) = delete;
  k2sim_process& operator=(const k2sim_process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output up to and including the first newline.
  std::string first_line() {
    std::string line;
    // One byte at a time, so that whatever follows the newline stays in the pipe for out().
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Blocks until end of file, so it suits only a program that ends by itself.
  std::string rest_of(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) text.append(buffer.data(), n);
    return text;
  }
  std::string out() { return rest_of(out_); }
  std::string err() { return rest_of(err_); }

  // Waits for the program to end; its exit status, or 128 + signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by SIGTERM, signal 15, gives 143, the same number as a plain exit with 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST(SimCli, ServesUntilTerminatedAndPrintsThePathFirst) {
  k2sim_process sim({"--seed", "3"});
  const std::string device = sim.first_line();
  ASSERT_EQ(device.rfind("/dev/", 0), 0U) << device;
  {
    // The scope ends the controller's use of the device before SIGTERM is sent.
    k2sim::controller_end k2term(device);
    k2term.send("K22;FW00003;FW;");
    EXPECT_EQ(k2term.read_replies(1), "FW040030;");
    // Switched off by the line, back on by its signal; the FA reply shows PS0 was taken.
    k2term.send("FA;PS0;");
    EXPECT_EQ(k2term.read_replies(1), "FA00007040000;");
    ::kill(sim.pid(), SIGUSR1);
    // The signal is taken some time after kill() returns; until then queries go unanswered.
    std::string answer;
    // Each try sends a fresh query and waits up to 200 ms, so the loop gives up after about 20
    // seconds.
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      k2term.send("PS;");
      answer = k2term.read_replies(1, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(answer, "PS1;");
  }
  ::kill(sim.pid(), SIGTERM);
  // Zero means the program handled SIGTERM and exited; dying by it would give 143.
  EXPECT_EQ(sim.wait(), 0);
}

struct run_case {
  std::vector<std::string> args;
  int status;
  std::string out;
};

class SimCliRun : public ::testing::TestWithParam<run_case> {};

TEST_P(SimCliRun, EndsWithTheCommandAndItsStatus) {
  k2sim_process sim(GetParam().args);
  // Output is drained before wait(), so a full pipe cannot keep the child from ending.
  EXPECT_EQ(sim.out(), GetParam().out);
  EXPECT_EQ(sim.wait(), GetParam().status) << sim.err();
}

// Each head -c count is the exact length of the reply, 14 or 4 bytes, so the shell ends without
// needing an end of file from the device.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimCliRun,
    ::testing::Values(
        // The device comes last, so a shell script finds it in $0.
        run_case{{"--fast", "--run", "sh", "-c", R"(printf 'FA;' > "$0"; head -c 14 < "$0")"},
                 0,
                 "FA00007040000;"},
        run_case{
            {"--run", "sh", "-c", R"(printf 'MD;' > "$1"; head -c 4 < "$1")", "sh"}, 0, "MD3;"},
        run_case{{"--run", "sh", "-c", "exit 7"}, 7, ""},
        run_case{{"--run", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        run_case{{"--run", "/nonexistent/k2term"}, 127, ""},
        run_case{{"--help"}, 0, k2sim::usage_text()},
        run_case{{"--version"}, 0, "k2sim " K2SIM_VERSION "\n"},
        run_case{{"--fast", "--bogus"}, 2, ""}));

TEST(SimCli, BadUsageExplainsOnStandardError) {
  k2sim_process sim({"--run"});
  EXPECT_NE(sim.err().find(k2sim::usage_text()), std::string::npos);
  EXPECT_EQ(sim.wait(), 2);
}

TEST(SimCli, StopsWithTheCommandAndContinuesIt) {
  k2sim_process sim({"--run", "sh", "-c", "kill -STOP $$; exit 3"});
  int status = 0;
  // WUNTRACED makes waitpid() return when the simulator itself stops; wait() would go on blocking.
  // SIGCONT then goes to the simulator alone, so status 3 shows that it woke the stopped shell
  // too.
  ASSERT_EQ(::waitpid(sim.pid(), &status, WUNTRACED), sim.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  ::kill(sim.pid(), SIGCONT);
  EXPECT_EQ(sim.wait(), 3);
}

}  // namespace
