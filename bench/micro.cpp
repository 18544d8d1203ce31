// k2bench_micro: the reply path alone, without the line or the threads: the bytes of one
// reply through reply_framer::take, then tolvar::cmdparse with its lines going nowhere. The
// figure is the time per reply, the floor under what k2bench measures end to end.
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>
#include <string_view>

#include "commport.h"
#include "tolvar.h"

namespace {

// Takes every character and keeps none, so the figures leave out the terminal.
class discard_buf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void reply_path(benchmark::State& state, std::string_view reply) {
  discard_buf sink;
  std::ostream nowhere(&sink);
  tolvar controller(nullptr);
  controller.set_output(nowhere);
  reply_framer framer;
  // A frequency display needs both VFOs known, as they are once the radio has reported.
  for (const std::string_view prime : {"FA00007040000;", "FB00014060120;", "FR0;"}) {
    for (const char c : prime) {
      if (framer.take(static_cast<unsigned char>(c))) controller.cmdparse(framer.text());
    }
  }
  for (auto _ : state) {
    for (const char c : reply) {
      if (framer.take(static_cast<unsigned char>(c))) controller.cmdparse(framer.text());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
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

}  // namespace
