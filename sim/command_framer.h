#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace k2sim {

/// Gathers the controller's bytes into ';'-ended commands, the way the radio's input works.
class command_framer {
 public:
  /// Most bytes kept of one command. Longer than any real command, so a kept overlong text is
  /// still refused, while garbage without ';' cannot grow memory.
  static constexpr std::size_t max_command = 64;

  /// Adds bytes and calls `on_command` with the text of each command a ';' ends (without the ';').
  /// CR and LF are dropped wherever they are; a lone ';' gives an empty text.
  void push(std::string_view bytes, const std::function<void(std::string_view)>& on_command);

  /// Forgets a half-gathered command, as when the line goes away.
  void reset() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace k2sim
