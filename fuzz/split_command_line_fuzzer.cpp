// SPDX-License-Identifier: MIT
// SplitCommandLine on any text: every element is a piece of the line, and
// a line without quotes splits exactly at its spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto elements = vorcask::SplitCommandLine(line);
  std::size_t total = 0;
  for (const std::string& element : elements) {
    if (line.find(element) == std::string::npos) std::abort();
    total += element.size();
  }
  if (total > line.size()) std::abort();
  if (line.find('"') == std::string::npos) {
    std::string joined;
    for (const std::string& element : elements) {
      if (element.empty() || element.find(' ') != std::string::npos) std::abort();
      joined += element;
    }
    std::string without_spaces;
    for (char c : line) {
      if (c != ' ') without_spaces += c;
    }
    if (joined != without_spaces) std::abort();
  }
  return 0;
}
