// What the network port's end-to-end tests share: the real k2term listening on the simulated
// K2, a client on a raw socket, the library's own client, a log of what reached the radio, and
// the simulator as a program of its own that can be stopped and continued like a radio that
// stops answering for a while.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rig.h"
#include "sim/server.h"

namespace k2term_e2e {

using k2rig::deadline;
using k2rig::in;

/// True once done() holds, looking every 2 ms; false at the deadline.
template <typename Done>
bool eventually(Done done, deadline until = in()) {
  return k2rig::eventually(done, until);
}

/// One client on a raw socket, as a program that speaks the protocol itself.
class connection {
 public:
  explicit connection(int port);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void send(std::string_view text);

  /// The next `lines` answer lines, each with its "\n"; what came so far at the deadline or at
  /// the end of the connection, so a failure shows what was answered.
  std::string lines(std::size_t lines, deadline until = in());

  /// Sends one request line and returns its answer of `lines` lines.
  std::string ask(std::string_view request, std::size_t lines = 1);

  /// True once the server has closed the connection (everything it sent is read first).
  bool closed(deadline until = in());

  /// Ends the connection with a reset, as a program that crashes does.
  void reset();

  /// The client's own end, as k2term names it: "127.0.0.1:PORT".
  std::string name() const;

 private:
  bool fill(deadline until);

  int fd_;
  std::string pending_;
  bool eof_ = false;
};

/// The commands the radio received, in order, kept by the simulator's hook. Shared with the
/// hook, which may run after the test's copy is gone.
class command_log {
 public:
  explicit command_log(k2sim::server& radio);
  /// Everything received since the last call.
  std::vector<std::string> take();
  /// Everything received so far, without taking it.
  std::vector<std::string> seen();

 private:
  struct kept {
    std::mutex mutex;
    std::vector<std::string> commands;
  };
  std::shared_ptr<kept> kept_ = std::make_shared<kept>();
};

/// Whatever the program sent before this call has reached the radio once a command written
/// after it (LK; on a descriptor of the test's own) has: the radio's state is then final.
void settle(k2sim::server& radio, command_log& line);

/// "--listen=127.0.0.1:PORT".
std::string listen_option(int port);

/// k2term listening on a loopback port that was free a moment ago, on `device`. Another
/// program may take the port between our look and k2term's bind; k2term then ends with its
/// status for a port it cannot listen on, and another port is tried. options gives the rest
/// of the command line before the two, and how the program is started.
std::unique_ptr<k2rig::k2term_process> start_listening(const std::string& device, int& port,
                                                       k2rig::process_options options = {});

/// k2term serving the network port on the simulated K2, in this process.
/// k2term opens the radio by a name of the test's own, as a udev link, never by the pty's: a
/// radio that vanishes takes the name with it, so the program's looks for it again never open
/// a pty that another test has made since under the same number.
struct k2term_on_sim {
  explicit k2term_on_sim(bool fast);
  ~k2term_on_sim();

  k2sim::server radio;
  std::string link;
  int port = 0;
  std::unique_ptr<k2rig::k2term_process> k2term;
};

/// What rigctl, the library's own client on its network model, printed for these commands,
/// with "[rigctl status N]" after it when it did not end with 0.
std::string rigctl(int port, std::vector<std::string> commands);

/// The simulated K2 as a program of its own (k2sim, paced), so that it can be stopped and
/// continued as a radio that stops answering and then answers everything it was sent.
class sim_process {
 public:
  /// Starts k2sim and reads the device path it prints; device() is empty if it did not.
  sim_process();
  ~sim_process();  // ends it
  sim_process(const sim_process&) = delete;
  sim_process& operator=(const sim_process&) = delete;

  const std::string& device() const { return device_; }
  /// SIGSTOP: the radio answers nothing, and what it is sent waits on the line.
  void stop();
  /// SIGCONT: it answers all of that, late.
  void resume();

 private:
  std::unique_ptr<k2rig::k2term_process> process_;
  std::string device_;
};

}  // namespace k2term_e2e
