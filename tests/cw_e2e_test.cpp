// CW from a logger end to end: the real k2term with --keyer on the simulated K2, sent raw
// datagrams as a logger sends them. What the radio keyed, and at what speed, is read from the
// simulator; what crossed the line, in order both ways, from its hooks.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/quiet_thread.h"
#include "counted_line.h"
#include "cw/morse_text.h"
#include "cw_rig.h"
#include "rig_expect.h"

namespace {

using cw_rig::eventually;
using cw_rig::udp_client;
using k2rig::in;
using namespace std::chrono_literals;

const std::string esc = "\x1b";

struct k2term_keying : cw_rig::keying_radio {
  explicit k2term_keying(bool fast, std::vector<std::string> more_args = {}) : keying_radio(fast) {
    k2term = cw_rig::start_keying(device, port, std::move(more_args));
    logger = std::make_unique<udp_client>(port);
  }

  int port = 0;
  std::unique_ptr<k2rig::k2term_process> k2term;
  std::unique_ptr<udp_client> logger;
};

// A command is keyer text the radio can take, a keyer speed, or one of the rest of k2term's.
bool keyer_command(const std::string& command) {
  if (command.starts_with("KY ")) {
    const std::string text = command.substr(3);
    return !text.empty() && text.size() <= 24 &&
           std::all_of(text.begin(), text.end(), [](char c) { return k2term::sendable(c); });
  }
  return command == "KY" || command == "RX" ||
         (command.size() == 5 && command.starts_with("KS") &&
          std::all_of(command.begin() + 2, command.end(), ::isdigit));
}

std::vector<std::string> commands_in(const std::vector<std::string>& entries) {
  std::vector<std::string> commands;
  for (const std::string& e : entries) {
    if (e.front() == '>') commands.push_back(e.substr(1));
  }
  return commands;
}

// Each request of the protocol, in the order tlf sends them, through k2term to the radio.
TEST(KeyerEndToEnd, EachRequestReachesTheRadioAsALoggerMeansIt) {
  k2term_keying rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in())) << rig.k2term->stderr_text();
  // tlf's start: reset, tone, volume, speed, weighting, PTT delay. Only the speed applies.
  for (const std::string& request :
       {esc + "0", esc + "3600", esc + "g70", esc + "224", esc + "70", esc + "d0"}) {
    rig.logger->send(request);
  }
  ASSERT_TRUE(eventually([&] { return rig.radio.state().keyer_wpm == 24; }));

  // Text, lower case too, and a reply once the text after the request has gone out.
  rig.logger->send(esc + "hdone");
  rig.logger->send("tt\n");
  const auto reply = rig.logger->receive(in());
  ASSERT_EQ(reply, "hdone\r\n");
  EXPECT_EQ(rig.keyed() + rig.held(), "TT") << "the reply came before the text was handed";
  ASSERT_TRUE(rig.k2term->wait_for_line("CW from " + rig.logger->name() + ": TT", in()));

  // Requests that do not apply: PTT and tune key nothing, exit ends nothing.
  for (const std::string& request : {esc + "a1", esc + "c6", esc + "a0", esc + "5", esc + "6",
                                     esc + "8null", esc + "fn", esc + "e1000"}) {
    rig.logger->send(request);
  }
  // A speed set above the radio's range is clamped; a reset goes back to the start speed.
  rig.logger->send(esc + "2 60");
  ASSERT_TRUE(eventually([&] { return rig.radio.state().keyer_wpm == 50; }));
  rig.logger->send(esc + "0");
  ASSERT_TRUE(eventually([&] { return rig.radio.state().keyer_wpm == 20; }));
  EXPECT_FALSE(rig.radio.state().transmitting);
  rig.k2term->send_keys(k2rig::kSentinelKey);
  ASSERT_TRUE(eventually([&] {
    const auto c = commands_in(rig.log.entries());
    return std::find(c.begin(), c.end(), "BG") != c.end();
  }));
  for (const std::string& c : commands_in(rig.log.entries())) {
    EXPECT_NE(c, "TX") << "a request keyed the transmitter";
  }

  // Abort, sent twice as tlf does: the rest is dropped and the radio stops.
  rig.logger->send(std::string(40, 'T'));
  ASSERT_TRUE(eventually([&] { return !rig.held().empty(); }));
  const std::size_t lines = rig.k2term->lines().size();
  rig.logger->send(esc + "4");
  rig.logger->send(esc + "4");
  ASSERT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) { return line.starts_with("CW stopped"); }, in(), lines));
  ASSERT_TRUE(eventually([&] { return rig.held().empty(); }));
  const std::string after_abort = rig.keyed();
  std::this_thread::sleep_for(300ms);  // nothing more is keyed after the stop
  EXPECT_EQ(rig.keyed(), after_abort);
  EXPECT_LT(after_abort.size(), 2U + 40U);
  // Quitting still works, and takes k2term down, not a request.
  rig.k2term->send_keys("\x1bx");
  k2rig::expect_exit(*rig.k2term, 0);
}

// On the paced line: a message longer than the radio's buffer goes in chunks of at most 24,
// each right after the radio answered KY0 to a question, never while it says KY1, and the
// operator's keys get their turn between the keyer's commands.
TEST(KeyerEndToEnd, ALongMessageFlowsThroughTheBufferAndTheKeysKeepTheirTurn) {
  k2term_keying rig(/*fast=*/false);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  rig.logger->send(esc + "250");
  std::string message;
  for (int word = 0; word < 16; ++word) message += std::string(1 + word % 4, 'E') + " ";
  message += std::string(30, 'T');
  rig.logger->send(message);
  ASSERT_TRUE(eventually([&] { return rig.held().size() > 24; }));

  // Keys pressed while the message goes out: between the press and the key's command, at
  // most the keyer's one write (a chunk and its question) reaches the radio.
  for (int press = 0; press < 4; ++press) {
    const std::size_t from = rig.log.size();
    rig.k2term->send_keys(k2rig::kSentinelKey);
    ASSERT_TRUE(eventually([&] {
      const auto entries = rig.log.entries();
      return std::find(entries.begin() + static_cast<long>(from), entries.end(), ">BG") !=
             entries.end();
    }));
    const auto entries = rig.log.entries();
    const auto key = std::find(entries.begin() + static_cast<long>(from), entries.end(), ">BG");
    const auto keyer = std::count_if(entries.begin() + static_cast<long>(from), key,
                                     [](const std::string& e) { return e.starts_with(">K"); });
    EXPECT_LE(keyer, 3) << "press " << press;
    // The next press comes once the keyer has had the line again, so each meets its traffic.
    const auto keyer_again = [&] {
      const auto later = rig.log.entries();
      const auto bg = std::find(later.begin() + static_cast<long>(from), later.end(), ">BG");
      return std::any_of(bg, later.end(), [](const std::string& e) { return e.starts_with(">K"); });
    };
    ASSERT_TRUE(eventually(keyer_again)) << "press " << press;
  }

  ASSERT_TRUE(eventually([&] { return rig.keyed() == message; }, in(40s))) << rig.keyed();
  std::string last_room;
  std::string joined;
  for (const std::string& e : rig.log.entries()) {
    if (e == "<KY0;" || e == "<KY1;") last_room = e;
    EXPECT_NE(e, "<?;") << "the radio refused a command";
    if (!e.starts_with(">KY ")) continue;
    EXPECT_EQ(last_room, "<KY0;") << e;
    EXPECT_LE(e.size() - 4, 24U) << e;
    last_room.clear();
    joined += e.substr(4);
  }
  EXPECT_EQ(joined, message);
}

// The exchange's report faster: each part at its own speed, no character at two.
TEST(KeyerEndToEnd, SpeedMarksFallWhereTheyStandInTheText) {
  k2term_keying rig(/*fast=*/false);
  rig.logger->send(esc + "240");
  rig.logger->send("TE ++5E--T\n");
  ASSERT_TRUE(eventually([&] { return rig.keyed() == "TE 5ET"; })) << rig.keyed();
  EXPECT_EQ(rig.radio.state().cw.sent_speeds(), (std::vector<int>{40, 40, 40, 44, 44, 40}));
}

// Huge, binary, malformed and flooding datagrams: bounded, and nothing but keyer text and
// speeds reaches the line; k2term goes on working.
TEST(KeyerEndToEnd, BadDatagramsNeverPutAnythingButKeyerTextOnTheLine) {
  k2term_keying rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  std::mt19937 random(16);
  std::vector<std::string> bad = {
      std::string(60000, 'E'),
      std::string(1, '\x1b'),
      esc + "2" + std::string(3000, '9'),
      esc + "h" + std::string(60000, ';'),
      "CQ;FA00014060000;TX;",
      std::string("\0\0\0", 3),
      esc + "\xff\xfe",
  };
  for (int n = 0; n < 200; ++n) {
    std::string noise(1 + random() % 1500, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    bad.push_back(noise);
  }
  for (const std::string& datagram : bad) rig.logger->send(datagram);
  // A flood from one sender.
  for (int n = 0; n < 20000; ++n)
    rig.logger->send(n % 3 == 0 ? esc + "h" + std::to_string(n) : "EEEE");
  // The socket drops what a flood sends past its buffer, so the abort goes until it is heard.
  ASSERT_TRUE(eventually([&] {
    rig.logger->send(esc + "4");
    return rig.k2term
        ->wait_for_line_matching(
            [](const std::string& line) { return line.starts_with("CW stopped"); }, in(200ms))
        .has_value();
  }));
  const auto lines = rig.k2term->lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "CW: text dropped: more than 1024 characters waiting"),
      1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("CW: a datagram of 60000 bytes from");
  }));

  // k2term still answers its keys and still keys the radio.
  rig.k2term->send_keys(k2rig::kSentinelKey);
  rig.logger->send("TEST");
  ASSERT_TRUE(eventually([&] { return rig.keyed().ends_with("TEST"); }));
  const std::vector<std::string> commands = commands_in(rig.log.entries());
  const std::vector<std::string> startup = {"AI2",     "K22", "PC050", "UP1", "RC", "DS",
                                            "FW00001", "GT",  "NB",    "KS",  "BG"};
  for (const std::string& c : commands) {
    if (std::find(startup.begin(), startup.end(), c) != startup.end()) continue;
    EXPECT_TRUE(keyer_command(c)) << "on the line: " << c;
  }
}

using k2rig::counted_in;

// An explicit speed after speed marks is the speed, not the marks' offset from it.
TEST(KeyerEndToEnd, AnExplicitSpeedAfterSpeedMarksIsTheSpeed) {
  k2term_keying rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  rig.logger->send(esc + "220");
  rig.logger->send("++E");
  ASSERT_TRUE(eventually([&] { return rig.keyed() == "E"; })) << rig.keyed();
  EXPECT_EQ(rig.radio.state().keyer_wpm, 24);
  rig.logger->send(esc + "220");
  EXPECT_TRUE(eventually([&] { return rig.radio.state().keyer_wpm == 20; }))
      << rig.radio.state().keyer_wpm;
}

// A radio that refuses the text is told on the screen, and the logger gets no reply for text
// that never went; nor for text a lost line dropped.
TEST(KeyerEndToEnd, TextThatDidNotGoIsToldAndNeverEchoed) {
  k2term_keying rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  cw_rig::fill_before_next_text(rig);
  rig.logger->send(esc + "hQRL");
  rig.logger->send("CQ\n");
  EXPECT_TRUE(rig.k2term->wait_for_line("CW: 2 characters not sent: the radio refused them", in()))
      << rig.k2term->stdout_text();
  EXPECT_EQ(rig.logger->receive(in(1s)), std::nullopt) << "a reply for text that never went";
  // The next text goes, and is told.
  rig.logger->send(esc + "hOK");
  rig.logger->send("K\n");
  EXPECT_EQ(rig.logger->receive(in(30s)), "hOK\r\n");

  // A long message waiting when the line is lost: dropped, and not told to the logger as sent.
  rig.logger->send(esc + "220");
  rig.logger->send(esc + "hL2");
  rig.logger->send(std::string(100, 'T') + "\n");
  ASSERT_TRUE(eventually([&] { return rig.held().size() > 24; }));
  rig.radio.vanish(/*come_back=*/false);
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) {
        return line.starts_with("CW: ") && line.ends_with(" not sent: the radio's line is lost");
      },
      in()))
      << rig.k2term->stdout_text();
  EXPECT_EQ(rig.logger->receive(in(1s)), std::nullopt) << "a reply for text that never went";
}

// A room answer more than a second late lands on its own question: on the paced line no text
// goes into a full buffer, and the whole message is keyed.
TEST(KeyerEndToEnd, ALateRoomAnswerPutsNoTextIntoAFullBuffer) {
  k2term_keying rig(/*fast=*/false);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  // The question right after the first text is answered 1.3 s late.
  auto text_seen = std::make_shared<std::atomic<bool>>(false);
  auto delayed = std::make_shared<std::atomic<bool>>(false);
  rig.log.also_on_command([&radio = rig.radio, text_seen, delayed](std::string_view command) {
    if (command.starts_with("KY ")) text_seen->store(true);
    if (command == "KY" && *text_seen && !delayed->exchange(true)) radio.insert_gap(1300ms);
  });
  rig.logger->send(esc + "250");
  std::string message;
  for (int word = 0; word < 16; ++word) message += "EEEEE ";
  rig.logger->send(message);
  ASSERT_TRUE(eventually([&] { return rig.keyed() == message; }, in(40s))) << rig.keyed();
  EXPECT_TRUE(*delayed);
  for (const std::string& e : rig.log.entries()) {
    EXPECT_NE(e, "<?;") << "the radio refused a command";
  }
}

// A stop with one character left says so in the singular.
TEST(KeyerEndToEnd, OneCharacterNotSentIsOneCharacter) {
  k2term_keying rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  rig.logger->send(esc + "29");
  rig.logger->send(std::string(49, 'T'));
  ASSERT_TRUE(eventually([&] { return rig.held().size() + rig.keyed().size() == 48; }));
  const std::size_t lines = rig.k2term->lines().size();
  rig.logger->send(esc + "4");
  EXPECT_TRUE(rig.k2term->wait_for_line_matching(
      [](const std::string& line) { return line.starts_with("CW stopped"); }, in(), lines));
  const auto shown = rig.k2term->lines();
  EXPECT_EQ(shown.back(), "CW stopped: 1 character not sent");
}

// A logger that alternates oversize and ordinary datagrams gets one line a second about it at
// most, and the count of the others.
TEST(KeyerEndToEnd, OversizeDatagramsAreToldOnceASecondWithACount) {
  k2term_keying rig(/*fast=*/true);
  ASSERT_TRUE(rig.k2term->wait_for_key_mode(in()));
  const auto start = k2rig::clock::now();
  for (int n = 0; n < 1000; ++n) {
    rig.logger->send(std::string(5000, 'E'));
    rig.logger->send("E");
  }
  rig.logger->send(esc + "4");
  const auto count_line = [](const std::string& line) {
    return counted_in(line, "CW: ", " more datagram cut to 1024 bytes",
                      " more datagrams cut to 1024 bytes")
        .has_value();
  };
  ASSERT_TRUE(rig.k2term->wait_for_line_matching(count_line, in()));
  const auto seconds = std::chrono::duration<double>(k2rig::clock::now() - start).count();
  const auto lines = rig.k2term->lines();
  const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with("CW: a datagram of") || count_line(line);
  });
  EXPECT_LE(told, 2 + static_cast<long>(seconds)) << seconds << " s";
}

// The sockets a process holds.
int sockets_of(pid_t pid) {
  int sockets = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[256];
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) {
      ++sockets;
    }
  }
  ::closedir(fds);
  return sockets;
}

// Starting: a port that cannot be opened ends k2term before the radio hears anything;
// another address than loopback is warned of; without --keyer there is no socket at all.
TEST(KeyerEndToEndStart, APortThatCannotBeOpenedEndsK2termBeforeTheRadioHearsAnything) {
  const int taken = cw_rig::free_udp_port();
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(taken));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct start_up {
    std::string option;
    int status;
    std::string cause;
  };
  const start_up cases[] = {
      {"--keyer=127.0.0.1:" + std::to_string(taken), 3, "Address already in use"},
      {"--keyer=" + std::to_string(taken), 3, "Address already in use"},
      // TEST-NET-1 is no address of this machine.
      {"--keyer=192.0.2.1:" + std::to_string(taken), 3, "192.0.2.1"},
      {"--keyer=", 2, "--keyer"},
      {"--keyer=70000", 2, "--keyer"},
      {"--keyer=[::1", 2, "--keyer"},
      {"--keyer=1.2.3:6789", 2, "--keyer"},
  };
  for (const start_up& c : cases) {
    k2rig::serial_line device;
    k2rig::k2term_process k2term({c.option, device.path()});
    const k2rig::exit_status ended = k2term.wait_exit(in());
    EXPECT_TRUE(ended.exited && ended.code == c.status)
        << c.option << ": " << k2rig::describe(ended);
    EXPECT_NE(k2term.stderr_text().find(c.cause), std::string::npos)
        << c.option << ": " << k2term.stderr_text();
    EXPECT_EQ(device.read_available(), "") << c.option << ": the radio was sent something";
  }
  ::close(held);

  // Any address: served, and warned of.
  k2rig::serial_line open_line;
  k2rig::k2term_process open(
      {"--keyer=0.0.0.0:" + std::to_string(cw_rig::free_udp_port()), open_line.path()});
  ASSERT_TRUE(open.wait_for_line("Port initialized", in())) << open.stderr_text();
  EXPECT_TRUE(open.wait_for_stderr("warning: the keyer port has no password", in()))
      << open.stderr_text();
  EXPECT_EQ(sockets_of(open.pid()), 1);

  k2rig::serial_line plain_line;
  k2rig::k2term_process plain({plain_line.path()});
  ASSERT_TRUE(plain.wait_for_line("Port initialized", in()));
  EXPECT_EQ(sockets_of(plain.pid()), 0);
  EXPECT_EQ(plain.stderr_text(), "");
}

// The threads of a process: name to the signals each blocks (the SigBlk mask of its status).
std::multimap<std::string, std::string> threads_of(pid_t pid) {
  std::multimap<std::string, std::string> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = dir + "/" + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    std::ifstream status(task + "/status");
    std::string blocked;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
    }
    threads.emplace(std::string(entry->d_name) == std::to_string(pid) ? "(main)" : name, blocked);
  }
  ::closedir(tasks);
  return threads;
}

// The signals a thread blocks that takes none, as this process's own quiet thread shows them.
std::string quiet_mask() {
  std::string blocked;
  std::thread quiet = k2term::start_quiet_thread([&blocked] {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
    }
  });
  quiet.join();
  return blocked;
}

// ThreadSanitizer runs a thread of its own in the program, which keeps the program's name.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t unnamed_threads = 1;
#else
constexpr std::size_t unnamed_threads = 0;
#endif

// Every thread has a name of its own, and the servers' and the sender's take no signal: the
// watcher alone takes them.
TEST(KeyerEndToEndStart, EveryThreadIsNamedAndTheServersTakeNoSignal) {
  k2rig::serial_line line;
  const int keyer_port = cw_rig::free_udp_port();
  const int network_port = cw_rig::free_udp_port();
  k2rig::k2term_process k2term({"--keyer=127.0.0.1:" + std::to_string(keyer_port),
                                "--listen=127.0.0.1:" + std::to_string(network_port), line.path()});
  ASSERT_TRUE(k2term.wait_for_key_mode(in())) << k2term.stderr_text();
  std::multimap<std::string, std::string> threads;
  ASSERT_TRUE(eventually([&] {
    threads = threads_of(k2term.pid());
    // A thread names itself as it starts: until then it has the program's name.
    return threads.count("network") == 1 && threads.count("keyer") == 1 &&
           threads.count("morse") == 1 && threads.count("keys") == 1 &&
           threads.count("k2term") == unnamed_threads;
  })) <<
      [&] {
        std::string names;
        for (const auto& [name, blocked] : threads) names += name + " ";
        return names;
      }();
  std::set<std::string> names;
  for (const auto& [name, blocked] : threads) {
    if (name == "k2term") continue;  // counted above
    EXPECT_TRUE(names.insert(name).second) << "two threads called " << name;
  }
  const std::string quiet = quiet_mask();
  ASSERT_FALSE(quiet.empty());
  for (const char* name : {"network", "keyer", "morse"}) {
    EXPECT_EQ(threads.find(name)->second, quiet) << name << " takes signals";
    // Its own faults it takes, or a crash in it would end the program without the handler
    // that gives the terminal and the radio back.
    const std::uint64_t blocked = std::stoull(threads.find(name)->second, nullptr, 16);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      EXPECT_EQ(blocked >> (fault - 1) & 1, 0U) << name << " blocks signal " << fault;
    }
  }
  k2term.send_keys("\x1bx");
  k2rig::expect_exit(k2term, 0);
}

}  // namespace
