/*
 * Gives the CW tests both ends of a k2term process: a simulated radio on one side and UDP sockets
 * on the other. A rig logs each command and reply under one mutex, so tests can check the order
 * across both directions. Hooks run on the simulator's side while tests read from their own
 * thread, which is why the log's state is shared and locked. The rig must exist before k2term is
 * started on its device name.
 */
#include "cw_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "hamlib_tool.h"

namespace cw_rig {
namespace {

[[noreturn]] void fail(const char* what) {
  // Reads errno, so call it straight after the failed call, before anything else can change it.
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

keying_radio::keying_radio(bool fast) : radio({.fast = fast}), log(radio) {
  static std::atomic<int> made{0};
  // The process id separates test programs running side by side, and the counter separates rigs
  // within one program.
  device = (std::filesystem::temp_directory_path() /
            ("k2term-keying-" + std::to_string(::getpid()) + "-" + std::to_string(made++)))
               .string();
  radio.create_symlink(device);
  radio.start();
}

keying_radio::~keying_radio() {
  radio.stop();
  std::filesystem::remove(device);
}

udp_client::udp_client(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) fail("socket");
  const sockaddr_in to = hamlib_test::loopback(port);
  // Connecting a UDP socket sends nothing; it fixes the peer and gives the socket the local port
  // that name() reads.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
}

udp_client::~udp_client() {
  ::close(fd_);
}

void udp_client::send(std::string_view datagram) {
  if (::send(fd_, datagram.data(), datagram.size(), 0) < 0 && errno != ECONNREFUSED) fail("send");
}

std::optional<std::string> udp_client::receive(k2rig::deadline until) {
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - k2rig::clock::now()).count();
    pollfd wait{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[2048];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // An empty datagram gives an empty string, not nullopt; a failed recv goes round again until
    // the deadline.
    if (got >= 0) return std::string(buffer, static_cast<std::size_t>(got));
  }
}

std::string udp_client::name() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address = hamlib_test::loopback(0);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) fail("bind");
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

line_log::line_log(k2sim::server& radio) {
  // The hooks hold their own reference to the log's state, so it lives as long as either needs it.
  radio.on_command([kept = kept_](std::string_view command) {
    k2sim::server::text_hook also;
    {
      std::lock_guard lock(kept->mutex);
      kept->entries.push_back(">" + std::string(command));
      also = kept->also;
    }
    // Called with the mutex released, so the hook may itself use the log without deadlock.
    if (also) also(command);
  });
  radio.on_reply([kept = kept_](std::string_view reply) {
    std::lock_guard lock(kept->mutex);
    kept->entries.push_back("<" + std::string(reply));
  });
}

std::vector<std::string> line_log::entries() {
  std::lock_guard lock(kept_->mutex);
  return kept_->entries;
}

void line_log::also_on_command(k2sim::server::text_hook hook) {
  std::lock_guard lock(kept_->mutex);
  kept_->also = std::move(hook);
}

std::size_t line_log::size() {
  std::lock_guard lock(kept_->mutex);
  return kept_->entries.size();
}

void fill_before_next_text(keying_radio& rig) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  rig.log.also_on_command([&radio = rig.radio, armed](std::string_view command) {
    // The KY test comes first, so other commands leave the trap armed; exchange lets one text
    // spring it.
    if (!command.starts_with("KY ") || !armed->exchange(false)) return;
    radio.operate([](k2sim::radio& r) {
      // With 30 places free and a 24-character message limit, this would queue 24, then 6.
      for (std::size_t room; (room = k2sim::keyer::capacity - r.state().cw.queued().size()) > 0;) {
        r.execute("KY " + std::string(std::min(room, k2sim::keyer::message_length), 'T'));
      }
      return std::string();
    });
  });
}

std::unique_ptr<k2rig::k2term_process> start_keying(const std::string& device, int& port,
                                                    std::vector<std::string> more_args) {
  for (int attempt = 0;; ++attempt) {
    port = free_udp_port();
    k2rig::process_options options;
    options.args = more_args;
    options.args.push_back("--keyer=127.0.0.1:" + std::to_string(port));
    options.args.push_back(device);
    auto k2term = std::make_unique<k2rig::k2term_process>(options);
    // The keyer port is bound before the line is opened: "Port initialized" means it is ours.
    if (k2term->wait_for_line("Port initialized", k2rig::in())) return k2term;
    const k2rig::exit_status ended = k2term->wait_exit(k2rig::in());
    // Only exit status 3 is retried, five attempts in all; otherwise the caller gets the process
    // as it ended.
    if (!(ended.exited && ended.code == 3) || attempt == 4) return k2term;
  }
}

bool eventually(const std::function<bool()>& done, k2rig::deadline until) {
  return k2rig::eventually(done, until);
}

}  // namespace cw_rig
