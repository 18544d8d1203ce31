// A controller for the unit tests of what the keys and the radio's replies print: its status
// lines go to a string, on a line that was never opened.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/console.h"
#include "controller/controller.h"
#include "controller/key_answers.h"
#include "controller/terminal_mode.h"
#include "line/serial_line.h"

namespace k2term {

struct controller_on_a_string {
  std::ostringstream out;
  console screen;
  serial_line line{"/dev/null", greeting()};
  terminal_mode terminal;
  controller ctl{line, screen, terminal};
  controller_on_a_string() { screen.redirect(out); }

  /// A key's query waits for its answer, as the key's command leaves it.
  void expect(std::string_view word, answer_kind kind, std::string name) {
    const std::lock_guard<std::mutex> lock(ctl.store.guard);
    ctl.store.answers.expect(word, kind, std::move(name), ctl.store.refusals_locked(),
                             key_answers::clock::now());
  }
  /// Replies from the radio, without their ';', as the receive loop hands them on.
  void replies(const std::vector<std::string>& replies) {
    for (const std::string& r : replies) ctl.on_reply(r);
  }
};

}  // namespace k2term
