/*
 * Drives end-to-end tests of k2term's network port from both sides: raw TCP clients and rigctl in
 * front, a simulated radio behind. A connection gathers received bytes in one buffer that fill()
 * extends and lines() consumes, so answers may arrive split or joined. Commands reaching the radio
 * are logged under a mutex, because the simulator's hook and the test both touch the log. Bringing
 * up the whole rig goes in order: device link, radio, k2term, then a wait for the start-up
 * commands.
 */
#include "network_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "hamlib_tool.h"

namespace k2term_e2e {

namespace {

[[noreturn]] void fail(const char* what) {
  // Reads errno at the throw, so nothing that may change it can run between the failed call and
  // this one.
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

connection::connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail("socket");
  const sockaddr_in address = hamlib_test::loopback(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here, and
    // errno is kept across close(), which may overwrite it.
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail("connect");
  }
}

connection::~connection() {
  if (fd_ >= 0) ::close(fd_);
}

void connection::send(std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would end the
    // whole test program.
    const ssize_t put = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail("send");
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

std::string connection::lines(std::size_t lines, deadline until) {
  std::string text;
  for (std::size_t n = 0; n < lines; ++n) {
    std::size_t at = 0;
    while ((at = pending_.find('\n')) == std::string::npos) {
      // Hands over the unfinished line too and empties the buffer: with "a\nb" received and two
      // lines wanted, the result is "a\nb".
      if (!fill(until)) return text + std::exchange(pending_, {});
    }
    text += pending_.substr(0, at + 1);
    pending_.erase(0, at + 1);
  }
  return text;
}

std::string connection::ask(std::string_view request, std::size_t lines) {
  send(std::string(request) + "\n");
  return this->lines(lines);
}

bool connection::closed(deadline until) {
  while (fill(until)) {
  }
  // fill() returns false at the deadline as well as at the end, so eof_ tells which it was. Bytes
  // read on the way stay in pending_ for lines().
  return eof_;
}

void connection::reset() {
  // Linger on with a time of zero makes close() send a reset instead of an orderly end.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been given to
  // something else.
  fd_ = -1;
}

std::string connection::name() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

bool connection::fill(deadline until) {
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms and does not count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - k2rig::clock::now());
    pollfd wait{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A receive error, such as a reset by the peer, counts as the end just like an orderly
      // close.
      eof_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
}

command_log::command_log(k2sim::server& radio) {
  radio.on_command([kept = kept_](std::string_view command) {
    std::lock_guard lock(kept->mutex);
    kept->commands.emplace_back(command);
  });
}

std::vector<std::string> command_log::take() {
  std::lock_guard lock(kept_->mutex);
  return std::exchange(kept_->commands, {});
}

std::vector<std::string> command_log::seen() {
  std::lock_guard lock(kept_->mutex);
  return kept_->commands;
}

void settle(k2sim::server& radio, command_log& line) {
  const int device = ::open(radio.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  ASSERT_EQ(::write(device, "LK;", 3), 3);
  // The log holds commands without their ";". An "LK" already logged ends the wait at once, so the
  // log must hold none beforehand.
  EXPECT_TRUE(eventually([&] {
    const auto seen = line.seen();
    return std::find(seen.begin(), seen.end(), "LK") != seen.end();
  }));
  ::close(device);
}

std::string listen_option(int port) {
  return "--listen=127.0.0.1:" + std::to_string(port);
}

std::unique_ptr<k2rig::k2term_process> start_listening(const std::string& device, int& port,
                                                       k2rig::process_options options) {
  // Each attempt starts again from the caller's arguments; otherwise the port and device of
  // earlier attempts would pile up.
  const std::vector<std::string> more = options.args;
  for (int attempt = 0;; ++attempt) {
    port = hamlib_test::free_loopback_port();
    options.args = more;
    options.args.push_back(listen_option(port));
    options.args.push_back(device);
    auto k2term = std::make_unique<k2rig::k2term_process>(options);
    // The port listens before the line is opened: "Port initialized" means it is ours.
    if (k2term->wait_for_line("Port initialized", in())) return k2term;
    const k2rig::exit_status ended = k2term->wait_exit(in());
    // Exit code 3 leads to another port, up to five attempts in all. Any other ending is reported,
    // and the ended process is still returned, so the caller never gets null.
    if (!(ended.exited && ended.code == 3) || attempt == 4) {
      ADD_FAILURE() << "k2term did not start: " << k2rig::describe(ended) << "\n"
                    << k2term->stderr_text();
      return k2term;
    }
  }
}

// The simulated K2 has carried out k2term's start-up (its UP1 tunes VFO A) before the test
// goes on, so that what a test reads from the radio is what k2term left there.
k2term_on_sim::k2term_on_sim(bool fast) : radio({.fast = fast}) {
  // Together with the process id, the counter keeps link names apart between rigs in one program
  // and between test programs running side by side.
  static std::atomic<int> made{0};
  link = (std::filesystem::temp_directory_path() /
          ("k2term-rig-" + std::to_string(::getpid()) + "-" + std::to_string(made++)))
             .string();
  radio.create_symlink(link);
  radio.start();
  k2term = start_listening(link, port);
  // Each ";" ends one command, so their number is how many the radio must have received.
  const auto startup = static_cast<std::uint64_t>(
      std::count(k2rig::kStartupCommands.begin(), k2rig::kStartupCommands.end(), ';'));
  EXPECT_TRUE(eventually([&] { return radio.traffic().commands_received >= startup; }))
      << radio.traffic().commands_received << " of the start-up's " << startup << " commands";
}

k2term_on_sim::~k2term_on_sim() {
  // k2term goes first, while the radio and its link still exist, so it does not see its device
  // vanish.
  k2term.reset();
  radio.stop();
  std::filesystem::remove(link);
}

std::string rigctl(int port, std::vector<std::string> commands) {
  std::vector<std::string> argv{"rigctl", "-m", "2", "-r", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), commands.begin(), commands.end());
  hamlib_test::tool_process client(std::move(argv));
  std::string printed = client.finish(std::chrono::seconds(60));
  if (client.status() != 0) printed += "[rigctl status " + std::to_string(client.status()) + "]";
  return printed;
}

sim_process::sim_process() {
#ifdef K2SIM_BINARY
  k2rig::process_options options;
  options.program = K2SIM_BINARY;
  options.stdin_from = k2rig::process_options::input::null;
  process_ = std::make_unique<k2rig::k2term_process>(std::move(options));
  // The first line printed, whatever it says, is taken as the device path. Without K2SIM_BINARY no
  // process is made, so stop() and resume() need a non-empty device() first.
  if (process_->wait_for_line_matching([](const std::string&) { return true; }, in())) {
    device_ = process_->lines().front();
  }
#endif
}

sim_process::~sim_process() = default;

void sim_process::stop() {
  process_->kill(SIGSTOP);
}

void sim_process::resume() {
  process_->kill(SIGCONT);
}

}  // namespace k2term_e2e
