// The network port over real loopback sockets, with a fake radio behind it: the library's
// own client, raw-socket cases for the error paths, many clients, and clients that misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_rig_link.h"
#include "net/rigctl_server.h"

namespace k2term {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Only bounds a failure: every wait below ends as soon as what it waits for happens.
constexpr auto deadline = 20s;

class socket_fd {
 public:
  explicit socket_fd(int fd = -1) : fd_(fd) {}
  ~socket_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  socket_fd(socket_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  socket_fd& operator=(socket_fd&&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

socket_fd connect_to(std::uint16_t port) {
  socket_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return s;
}

bool send_text(const socket_fd& s, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(s.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the text received ends with `ending`, the peer closes, or the deadline.
std::string read_until(const socket_fd& s, std::string_view ending,
                       std::chrono::milliseconds limit = deadline) {
  std::string got;
  const auto end = steady::now() + limit;
  while (!got.ends_with(ending)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
    if (left <= 0ms) break;
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// True once the server has closed the connection (reading gives end of file or a reset).
bool closed_by_server(const socket_fd& s) {
  const auto end = steady::now() + deadline;
  while (steady::now() < end) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return false;
    if (p.revents == 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Sends one request on a new connection and reads its answer, which ends with `ending`.
std::string ask_on(std::uint16_t port, const std::string& request, std::string_view ending = "\n") {
  const socket_fd s = connect_to(port);
  EXPECT_TRUE(send_text(s, request));
  return read_until(s, ending);
}

class RigctlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.report("FA", "00014060120");
    rig.report("FB", "00007040000");
    rig.report("FR", "0");
    rig.report("FT", "0");
    rig.report("MD", "2");
    rig.report("FW", "2400");
    for (const auto& [word, data] : {std::pair{"SM", "0009"}, {"TQ", "0"}, {"PC", "050"}}) {
      rig.hold(word, data);
    }
    rig.answer_queries(true);
    listen_address where;
    where.family = AF_INET;
    where.port = 0;
    ASSERT_EQ(server.start(where), "");
    ASSERT_NE(server.port(), 0);
  }

  std::string ask(const std::string& request, std::string_view ending = "\n") {
    return ask_on(server.port(), request, ending);
  }

  fake_rig_link rig;
  rigctl_server server{rig};
};

TEST_F(RigctlServer, RawRequestsAndTheirAnswers) {
  const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {"\\chk_vfo\n", "1\n"},
      {"f\n", "14060120\n"},
      {"+f\n", "get_freq:\nFrequency: 14060120\nRPRT 0\n"},
      {";f\r\n", "get_freq:;Frequency: 14060120;RPRT 0\n"},
      {"m\n", "USB\n2400\n"},
      {"v\nf\n", "VFOA\n14060120\n"},  // two requests in one packet, answered in order
      {"l STRENGTH\n", "-18\n"},
      {"t\n", "0\n"},
      {"l RFPOWER\n", "0.333333\n"},
      {"\\get_powerstat\n", "1\n"},
      {"F abc\n", "RPRT -1\n"},
      {"l AF\n", "RPRT -11\n"},
      {"\\dump_caps\n", "RPRT -11\n"},
      {"\x01\x02\xff\xfe\n", "RPRT -11\n"},
      {"\n\n\\chk_vfo\n", "1\n"},  // blank lines are no requests
      // A line ends at LF, CR LF or CR.
      {"f\r", "14060120\n"},
      {"v\rf\r", "VFOA\n14060120\n"},
      {"v\r\nf\r\n", "VFOA\n14060120\n"},
      {"f VFOB\n", "7040000\n"},
      {"q\n", "RPRT 0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.request, c.answer), c.answer) << c.request;
  }
  EXPECT_EQ(ask("\\dump_state\n", "done\n").substr(0, 2), "1\n");
}

TEST_F(RigctlServer, QuitClosesTheConnection) {
  const socket_fd s = connect_to(server.port());
  // With arguments it is an invalid request: answered so, and the connection goes on.
  ASSERT_TRUE(send_text(s, "q extra\nf\n"));
  EXPECT_EQ(read_until(s, "14060120\n"), "RPRT -1\n14060120\n");
  ASSERT_TRUE(send_text(s, "q\nf\n"));
  EXPECT_EQ(read_until(s, "RPRT 0\n"), "RPRT 0\n");
  EXPECT_TRUE(closed_by_server(s));
}

TEST_F(RigctlServer, ASetThenAReadAnswersWhatTheRadioSaysNow) {
  const socket_fd s = connect_to(server.port());
  ASSERT_TRUE(send_text(s, "F 7040000\nf\n"));
  EXPECT_EQ(read_until(s, "7040000\n"), "RPRT 0\n7040000\n");
  // The radio reported the set before it answered the marker behind it: the read is
  // answered from that report.
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"ID;FA00007040000;ID;"}));
}

TEST_F(RigctlServer, AWaitingClientDoesNotDelayAnother) {
  rig.answer_queries(false);
  const socket_fd waiting = connect_to(server.port());
  ASSERT_TRUE(send_text(waiting, "t\n"));
  // The other client's request is answered while the first still waits for the radio.
  const socket_fd other = connect_to(server.port());
  ASSERT_TRUE(send_text(other, "f\n"));
  EXPECT_EQ(read_until(other, "\n"), "14060120\n");
  EXPECT_EQ(read_until(waiting, "\n", 50ms), "");
  rig.answer("TQ", "1");
  EXPECT_EQ(read_until(waiting, "\n"), "1\n");
}

TEST_F(RigctlServer, UnansweredQueryTimesOutAndLostLineIsAnError) {
  rig.answer_queries(false);
  EXPECT_EQ(ask("t\n"), "RPRT -5\n");
  rig.set_line_up(false);
  EXPECT_EQ(ask("f\n"), "RPRT -6\n");
  EXPECT_EQ(ask("F 7000000\n"), "RPRT -6\n");
}

TEST_F(RigctlServer, ManyClientsAtOnce) {
  constexpr int clients = 48;
  std::vector<socket_fd> sockets;
  for (int i = 0; i < clients; ++i) sockets.push_back(connect_to(server.port()));
  for (const socket_fd& s : sockets) ASSERT_TRUE(send_text(s, "l STRENGTH\nf\n"));
  for (const socket_fd& s : sockets) EXPECT_EQ(read_until(s, "14060120\n"), "-18\n14060120\n");
  // Held, not answered and closed: each still takes another request.
  for (const socket_fd& s : sockets) ASSERT_TRUE(send_text(s, "v\n"));
  for (const socket_fd& s : sockets) EXPECT_EQ(read_until(s, "\n"), "VFOA\n");
}

TEST_F(RigctlServer, ClientsOverTheLimitAreClosedAndTheRestServed) {
  std::vector<socket_fd> sockets;
  for (std::size_t i = 0; i < rigctl_server::max_clients; ++i) {
    sockets.push_back(connect_to(server.port()));
    ASSERT_TRUE(send_text(sockets.back(), "\\chk_vfo\n"));
    ASSERT_EQ(read_until(sockets.back(), "\n"), "1\n");
  }
  const socket_fd extra = connect_to(server.port());
  EXPECT_TRUE(closed_by_server(extra));
  sockets.front().reset();
  // The freed place is taken by the next client.
  std::string answer;
  for (auto end = steady::now() + deadline; answer.empty() && steady::now() < end;) {
    const socket_fd next = connect_to(server.port());
    send_text(next, "f\n");
    answer = read_until(next, "\n");
  }
  EXPECT_EQ(answer, "14060120\n");
}

TEST_F(RigctlServer, OverlongLineDropsOnlyThatClient) {
  const socket_fd flooder = connect_to(server.port());
  const socket_fd other = connect_to(server.port());
  const std::string chunk(64 * 1024, 'x');
  bool dropped = false;
  // 4 MiB without a newline; the server drops the client long before the end.
  for (int i = 0; i < 64 && !dropped; ++i) dropped = !send_text(flooder, chunk);
  EXPECT_TRUE(dropped || closed_by_server(flooder));
  ASSERT_TRUE(send_text(other, "f\n"));
  EXPECT_EQ(read_until(other, "\n"), "14060120\n");

  // One byte over the bound, then its newline: dropped too. At the bound, answered.
  const socket_fd just_over = connect_to(server.port());
  send_text(just_over, "f" + std::string(rigctl_server::max_line, ' ') + "\n");
  EXPECT_TRUE(closed_by_server(just_over));
  const socket_fd at_bound = connect_to(server.port());
  ASSERT_TRUE(send_text(at_bound, "f" + std::string(rigctl_server::max_line - 1, ' ') + "\n"));
  EXPECT_EQ(read_until(at_bound, "\n"), "14060120\n");
}

TEST_F(RigctlServer, ClientThatNeverReadsIsDropped) {
  const socket_fd deaf = connect_to(server.port());
  const int small = 4096;
  ::setsockopt(deaf.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string requests = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "\\dump_state\n";
    return text;
  }();
  bool dropped = false;
  for (auto end = steady::now() + deadline; !dropped && steady::now() < end;) {
    dropped = !send_text(deaf, requests);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(ask("f\n"), "14060120\n");
}

// Answers go out as they are made: a long run of pipelined requests from a client that reads
// is answered whole, however much it comes to.
TEST_F(RigctlServer, PipelinedRequestsAreAnsweredAsTheyGo) {
  const socket_fd s = connect_to(server.port());
  std::string requests;
  for (int i = 0; i < 130; ++i) requests += "\\dump_state\n";
  requests += "f\n";
  ASSERT_TRUE(send_text(s, requests));
  const std::string answers = read_until(s, "done\n14060120\n");
  EXPECT_TRUE(answers.ends_with("done\n14060120\n")) << answers.size() << " bytes";
  std::size_t blocks = 0;
  for (std::size_t at = 0; (at = answers.find("\ndone\n", at)) != std::string::npos; ++at) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 130U);
}

// A client that pipelines sets has one on the radio at a time: another client's read waits
// for that one set, not for the whole burst.
TEST_F(RigctlServer, ABurstFromOneClientWaitsItsTurns) {
  rig.set_behaviour(fake_rig_link::behaviour::paused);
  const socket_fd burst = connect_to(server.port());
  std::string sets;
  for (int i = 0; i < 200; ++i) sets += "F " + std::to_string(7'000'000 + 10 * i) + "\n";
  ASSERT_TRUE(send_text(burst, sets));
  // The burst's first set is on the radio before the other client asks: the two connections'
  // bytes are otherwise read in whatever order the server comes to them.
  const auto end = steady::now() + deadline;
  while (rig.sent().empty() && steady::now() < end) std::this_thread::sleep_for(1ms);
  const socket_fd reader = connect_to(server.port());
  ASSERT_TRUE(send_text(reader, "t\n"));
  const auto read_arrived = [&] {
    for (const std::string& line : rig.traced()) {
      if (line.ends_with(" < t")) return true;
    }
    return false;
  };
  while (!read_arrived() && steady::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(read_arrived());
  EXPECT_EQ(rig.sent().size(), 1U) << "one set on the radio, the rest of the burst waits";
  rig.resume();
  EXPECT_EQ(read_until(reader, "\n"), "0\n");
  const std::vector<std::string> sent = rig.sent();
  ASSERT_GE(sent.size(), 2U);
  EXPECT_EQ(sent[0], "ID;FA00007000000;ID;");
  EXPECT_EQ(sent[1], "TQ;ID;") << "the read goes next, ahead of the burst's second set";
  std::string answers;
  while (answers.size() < 200 * std::string("RPRT 0\n").size()) {
    const std::string more = read_until(burst, "RPRT 0\n");
    if (more.empty()) break;
    answers += more;
  }
  EXPECT_EQ(answers.size(), 200 * std::string("RPRT 0\n").size());
  // Each client is named in the trace by its address and port.
  EXPECT_TRUE(rig.traced().front().starts_with("127.0.0.1:")) << rig.traced().front();
}

TEST_F(RigctlServer, HalfACommandThenGoneLeavesTheOthersServed) {
  {
    const socket_fd gone = connect_to(server.port());
    ASSERT_TRUE(send_text(gone, "\\dump_st"));
  }
  {
    // Gone while its request waits for the radio.
    rig.answer_queries(false);
    const socket_fd gone = connect_to(server.port());
    ASSERT_TRUE(send_text(gone, "l STRENGTH\nf\n"));
  }
  rig.answer_queries(true);
  EXPECT_EQ(ask("f\n"), "14060120\n");
}

TEST_F(RigctlServer, StopClosesEveryConnectionAndFreesThePort) {
  const socket_fd s = connect_to(server.port());
  ASSERT_TRUE(send_text(s, "f\n"));
  ASSERT_EQ(read_until(s, "\n"), "14060120\n");

  listen_address same;
  same.family = AF_INET;
  same.port = server.port();
  rigctl_server second(rig);
  EXPECT_NE(second.start(same).find("Address already in use"), std::string::npos);

  server.stop();
  EXPECT_TRUE(closed_by_server(s));
  // The old connection's TIME_WAIT does not keep the next server off the port.
  EXPECT_EQ(second.start(same), "");
  EXPECT_EQ(ask_on(second.port(), "f\n"), "14060120\n");
  second.stop();
  second.stop();
}

TEST(RigctlServerAddress, ServesIpv6LoopbackAndReportsWhatCannotBeBound) {
  fake_rig_link rig;
  rig.report("FA", "00014060120");
  rig.report("FR", "0");
  rigctl_server server(rig);
  const listen_address_or_error v6 = parse_listen_address("[::1]:1");
  ASSERT_TRUE(v6.address);
  listen_address where = *v6.address;
  where.port = 0;
  const std::string error = server.start(where);
  if (error.find("Cannot assign requested address") != std::string::npos ||
      error.find("not supported") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error;
  }
  ASSERT_EQ(error, "");
  socket_fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(server.port());
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(send_text(s, "f\n"));
  EXPECT_EQ(read_until(s, "\n"), "14060120\n");
  server.stop();

  // TEST-NET-1 is no address of this machine.
  rigctl_server elsewhere(rig);
  listen_address foreign = *parse_listen_address("192.0.2.1:4532").address;
  EXPECT_EQ(elsewhere.start(foreign),
            "cannot listen on 192.0.2.1:4532: Cannot assign requested address");
}

// The rig-control library's own network client, where it is installed.
class RigctlClient : public RigctlServer {
 protected:
  void SetUp() override {
    if (std::system("command -v rigctl >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "rigctl (libhamlib-utils) is not installed";
    }
    RigctlServer::SetUp();
  }

  // Runs the client with these commands and returns what it prints, or its failure.
  std::string rigctl(const std::string& commands) {
    const std::string line =
        "timeout 60 rigctl -m 2 -r 127.0.0.1:" + std::to_string(server.port()) + " " + commands +
        " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) out += "[exit status " + std::to_string(status) + "]";
    return out;
  }

  bool was_sent(const std::string& commands) {
    for (const std::string& s : rig.sent()) {
      if (s == commands) return true;
    }
    return false;
  }
};

// The library's client in VFO mode, as \chk_vfo asks of it: at its command line each
// command names the VFO (currVFO is the one the radio receives on).
TEST_F(RigctlClient, Reads) {
  const struct {
    const char* commands;
    const char* printed;
  } cases[] = {
      {"f currVFO", "14060120\n"},     {"f VFOB", "7040000\n"},
      {"m currVFO", "USB\n2400\n"},    {"v", "VFOA\n"},
      {"s currVFO", "0\nVFOA\n"},      {"i currVFO", "7040000\n"},
      {"x currVFO", "USB\n2400\n"},    {"t currVFO", "0\n"},
      {"l currVFO STRENGTH", "-18\n"}, {"l currVFO RFPOWER", "0.333333\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rigctl(c.commands), c.printed) << c.commands;
  // Opening never switched VFOs to read VFO B, and reads of reported values asked nothing
  // but the values the radio does not report by itself.
  for (const std::string& s : rig.sent()) {
    EXPECT_TRUE(s == "SM;ID;" || s == "TQ;ID;" || s == "PC;ID;") << s;
  }
}

TEST_F(RigctlClient, SetsReachTheRadioInItsForm) {
  rig.set_filter_width(1, 2400);
  rig.set_filter_width(2, 1800);
  rig.set_filter_width(3, 500);
  rig.set_filter_width(4, 250);
  const struct {
    const char* commands;
    const char* sent;
  } cases[] = {
      {"F currVFO 7040000", "FA00007040000"},
      {"F VFOB 7050000", "FB00007050000"},
      {"M currVFO CW 500", "MD3 FW00003"},
      {"M currVFO PKTUSB -1", "MD9"},
      {"M currVFO USB 0", "MD2 FW00001"},
      {"V VFOB", "FR1"},
      {"S currVFO 1 VFOB", "FT1"},
      {"I currVFO 14076500", "FB00014076500"},
      {"X currVFO USB -1", "MD2"},
      // One run: a client that keys the radio and leaves has it unkeyed.
      {"T currVFO 1 T currVFO 0", "TX RX"},
      {"L currVFO RFPOWER 0.25", "PC038"},
  };
  for (const auto& c : cases) {
    rig.report("FR", "0");
    rig.report("FT", "0");
    rig.clear_sent();
    EXPECT_EQ(rigctl(c.commands), "") << c.commands;
    std::string commands;
    for (const std::string& command : rig.commands()) {
      if (command.size() > 2 || command == "TX" || command == "RX") {
        commands += (commands.empty() ? "" : " ") + command;
      }
    }
    EXPECT_EQ(commands, c.sent) << c.commands;
  }
  // After a set the client's next read answers the radio's new figure.
  EXPECT_EQ(rigctl("F currVFO 3560000 f currVFO"), "3560000\n");
}

}  // namespace
}  // namespace k2term
