/*
 * Runs a command as a child process while a server works beside it, and turns the child's end into
 * an exit status. Signal dispositions are changed before the fork and put back when
 * run_child_while_serving returns. In between, the parent publishes the child's pid for the signal
 * handler, starts the server, waits, clears the pid and stops the server.
 */
#include "sim/run_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace k2sim {
namespace {

std::atomic<pid_t> child_pid{0};

// Zero means no child; kill with pid 0 would signal the whole process group, hence the test. errno
// is restored because the handler may interrupt code about to read it.
extern "C" void pass_to_child(int signal_number) {
  const int saved = errno;
  if (const pid_t pid = child_pid.load(); pid > 0) ::kill(pid, signal_number);
  errno = saved;
}

// Dispositions changed while the child runs, remembered to be put back afterwards.
class signal_dispositions {
 public:
  signal_dispositions() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    // sa_flags stays zero, without SA_RESTART, so a forwarded signal can break off waitpid with
    // EINTR; wait_for then retries.
    struct sigaction forward {};
    forward.sa_handler = pass_to_child;
    ::sigemptyset(&forward.sa_mask);
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      const bool forwarded = signals_[i] == SIGTERM || signals_[i] == SIGHUP;
      ::sigaction(signals_[i], forwarded ? &forward : &ignore, &saved_[i]);
    }
  }
  ~signal_dispositions() {
    for (std::size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
  }
  signal_dispositions(const signal_dispositions&) = delete;
  signal_dispositions& operator=(const signal_dispositions&) = delete;

  /// In the child before exec: an ignored signal would stay ignored across exec.
  void reset_for_exec() const {
    for (int signal_number : signals_) ::signal(signal_number, SIG_DFL);
  }

 private:
  std::array<int, 5> signals_{SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGHUP};
  std::array<struct sigaction, 5> saved_{};
};

[[noreturn]] void exec_child(std::vector<char*>& argv, const signal_dispositions& signals) {
  signals.reset_for_exec();
  ::execvp(argv[0], argv.data());
  // Reached only when execvp fails. The reason is fetched first, as the writes below may change
  // errno.
  const char* reason = std::strerror(errno);
  const char prefix[] = "k2sim: cannot run ";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = ::write(STDERR_FILENO, argv[0], std::strlen(argv[0]));
  ignored = ::write(STDERR_FILENO, ": ", 2);
  ignored = ::write(STDERR_FILENO, reason, std::strlen(reason));
  ignored = ::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

int wait_for(pid_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) gives 143, as a shell reports it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    // SIGTSTP is ignored here, so stopping takes SIGSTOP, which cannot be ignored.
    if (WIFSTOPPED(status)) {
      // Stop with the child so the shell sees the job stopped; once continued, continue it.
      ::raise(SIGSTOP);
      ::kill(pid, SIGCONT);
    }
  }
}

}  // namespace

int run_child_while_serving(const std::vector<std::string>& command, const std::string& device,
                            server& srv) {
  std::vector<std::string> words = command;
  words.push_back(device);
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so the device is appended before they are taken
  // and words must stay unchanged afterwards.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const signal_dispositions signals;
  // Forked before the serving thread exists, so the child is a plain single-threaded copy.
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) exec_child(argv, signals);
  child_pid.store(pid);
  srv.start();
  const int status = wait_for(pid);
  // The child has been reaped and its pid may be reused, so later signals must not be sent to it.
  child_pid.store(0);
  srv.stop();
  return status;
}

}  // namespace k2sim
