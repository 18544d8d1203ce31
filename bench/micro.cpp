// k2bench_micro: the reply path alone, without the line or the threads: the bytes of one
// reply through reply_framer::take, then controller::on_reply with its lines going nowhere. The
// figure is the time per reply, the floor under what k2bench measures end to end.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "controller/console.h"
#include "controller/controller.h"
#include "controller/terminal_mode.h"
#include "line/reply_framer.h"
#include "line/serial_line.h"

namespace {

using namespace k2term;

// Takes every character and keeps none, so the figures leave out the terminal.
class discard_buf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void feed(reply_framer& framer, controller& radio, std::string_view bytes) {
  for (const char c : bytes) {
    if (framer.take(static_cast<unsigned char>(c))) radio.on_reply(framer.text());
  }
}

struct bench_controller {
  discard_buf sink;
  std::ostream nowhere{&sink};
  console screen;
  serial_line line{"/dev/null", greeting()};
  terminal_mode terminal;
  k2term::controller controller{line, screen, terminal};
  reply_framer framer;
  bench_controller() {
    screen.redirect(nowhere);
    // A frequency display needs both VFOs known, as they are once the radio has reported.
    feed(framer, controller, "FA00007040000;FB00014060120;FR0;");
  }
};

void reply_path(benchmark::State& state, std::string_view reply) {
  bench_controller b;
  for (auto _ : state) feed(b.framer, b.controller, reply);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

// The same, but each reply after a character time of sleep, as replies come at line rate:
// the caches and predictors have gone cold by then, which is what the program meets.
void reply_path_at_line_pace(benchmark::State& state, std::string_view reply) {
  bench_controller b;
  const timespec char_time{0, 11'000'000'000LL / 4800};
  for (auto _ : state) {
    nanosleep(&char_time, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    feed(b.framer, b.controller, reply);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
}

// Stored without a line: VFO A as the radio reports it while tuning.
BENCHMARK_CAPTURE(reply_path, FA, std::string_view("FA00007040000;"));
// A mode line.
BENCHMARK_CAPTURE(reply_path, MD, std::string_view("MD3;"));
// A filter line, its width read as a number.
BENCHMARK_CAPTURE(reply_path, FW, std::string_view("FW04001;"));
// The S meter line.
BENCHMARK_CAPTURE(reply_path, BG, std::string_view("BG07;"));
// The longest real reply, stored without a line.
BENCHMARK_CAPTURE(reply_path, IF, std::string_view("IF00007040000     -000000 0003000001 ;"));
// The transmit VFO, which prints the whole frequency display.
BENCHMARK_CAPTURE(reply_path, FT, std::string_view("FT0;"));

// After a pause: a stored reply, and two that read a number for their line.
BENCHMARK_CAPTURE(reply_path_at_line_pace, FA, std::string_view("FA00007040000;"))
    ->UseManualTime()
    ->Iterations(2000);
BENCHMARK_CAPTURE(reply_path_at_line_pace, MD, std::string_view("MD3;"))
    ->UseManualTime()
    ->Iterations(2000);
BENCHMARK_CAPTURE(reply_path_at_line_pace, BG, std::string_view("BG07;"))
    ->UseManualTime()
    ->Iterations(2000);

}  // namespace
