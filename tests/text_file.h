// Reading back what a program wrote to a file: the whole of it, and its whole lines.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace k2rig {

/// The file's bytes, or "" when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

/// The lines of `text` that a line end closes; a last line without one is left out, as a
/// record still being written.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

}  // namespace k2rig
