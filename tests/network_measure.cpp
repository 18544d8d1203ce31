// Measures what the network port costs in memory when clients misbehave: the heap the
// process holds while 64 clients are connected, while one sends a 4 MiB line, and while
// one never reads its answers. Prints a table; it asserts nothing (figures are not tests).
//
//   build/network_measure
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_rig_link.h"
#include "net/rigctl_server.h"

namespace k2term {
namespace {

using namespace std::chrono_literals;

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Samples the heap in the background and keeps the highest figure.
class heap_peak {
 public:
  heap_peak()
      : thread_([this] {
          while (!done_) {
            std::size_t now = heap_in_use();
            std::size_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(200us);
          }
        }) {}
  ~heap_peak() {
    done_ = true;
    thread_.join();
  }
  std::size_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    std::perror("connect");
  return s;
}

bool send_all(int s, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string answer(int s) {
  std::string got;
  while (!got.ends_with("\n")) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Returns once the server has been round its loop since everything before the call: a client
// asks, is answered, says it is done and is let go. A server that answers and lets go a client
// that came last has also let go every client that had gone before it, since it takes every
// connection with something to read in each round; so the next case starts from its idle heap.
void server_settled(std::uint16_t port) {
  const int s = connect_to(port);
  send_all(s, "f\n");
  answer(s);
  ::shutdown(s, SHUT_WR);
  pollfd p{s, POLLIN, 0};
  char buffer[256];
  while (::poll(&p, 1, 5000) > 0 && ::recv(s, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(s);
}

void row(const char* what, std::size_t base, std::size_t peak) {
  std::printf("| %-52s | %10.1f KiB |\n", what, (peak > base ? peak - base : 0) / 1024.0);
}

}  // namespace
}  // namespace k2term

int main() {
  using namespace k2term;
  fake_rig_link rig;
  rig.report("FA", "00014060120");
  rig.report("FR", "0");
  rigctl_server server(rig);
  listen_address where;
  where.family = AF_INET;
  where.port = 0;
  if (const std::string error = server.start(where); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  server_settled(server.port());
  std::printf("| %-52s | %14s |\n", "case", "heap over idle");
  std::printf("|%s|%s|\n", std::string(54, '-').c_str(), std::string(16, '-').c_str());

  {
    const std::size_t base = heap_in_use();
    std::vector<int> clients;
    std::size_t answered = 0;
    heap_peak peak;
    for (std::size_t i = 0; i < rigctl_server::max_clients; ++i) {
      clients.push_back(connect_to(server.port()));
      send_all(clients.back(), "f\n");
      if (answer(clients.back()) == "14060120\n") ++answered;
    }
    char what[80];
    std::snprintf(what, sizeof what, "%zu clients held at once, each answered (%zu)",
                  clients.size(), answered);
    row(what, base, peak.peak());
    for (const int c : clients) ::close(c);
    server_settled(server.port());
  }
  {
    const std::string chunk(64 * 1024, 'x');
    const std::size_t base = heap_in_use();
    heap_peak peak;
    const int flooder = connect_to(server.port());
    std::size_t sent = 0;
    while (sent < 4 * 1024 * 1024 && send_all(flooder, chunk)) sent += chunk.size();
    const int other = connect_to(server.port());
    send_all(other, "f\n");
    const bool served = answer(other) == "14060120\n";
    char what[80];
    std::snprintf(what, sizeof what, "4 MiB line (dropped after %zu KiB taken; other %s)",
                  sent / 1024, served ? "served" : "NOT served");
    row(what, base, peak.peak());
    ::close(flooder);
    ::close(other);
    server_settled(server.port());
  }
  {
    const std::size_t base = heap_in_use();
    heap_peak peak;
    const int deaf = connect_to(server.port());
    const int small = 4096;
    ::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // One request at a time, with a pause, so the queue grows by one answer per round of
    // the server and the sampler sees it near its bound rather than only after the drop.
    const std::string requests = "\\dump_state\n";
    int rounds = 0;
    while (rounds < 1000000 && send_all(deaf, requests)) {
      ++rounds;
      if (rounds % 16 == 0) std::this_thread::sleep_for(50us);
    }
    char what[80];
    std::snprintf(what, sizeof what, "client that never reads (dropped after %d requests)", rounds);
    row(what, base, peak.peak());
    ::close(deaf);
  }
  server.stop();
  return 0;
}
