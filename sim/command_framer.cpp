#include "sim/command_framer.h"

namespace k2sim {

void command_framer::push(std::string_view bytes,
                          const std::function<void(std::string_view)>& on_command) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') continue;
    if (c == ';') {
      // Hand over a copy so a callback that resets or feeds this framer cannot pull text away.
      const std::string command = std::move(pending_);
      pending_.clear();
      on_command(command);
      continue;
    }
    if (pending_.size() < max_command) pending_ += c;
  }
}

}  // namespace k2sim
