// SPDX-License-Identifier: MIT
#include "cassette/run_warnings.h"

#include <utility>

namespace vorcask {
namespace {

// Gathers a run's warnings into lists whose order is the order of the calls to Add. An empty
// string stands for no warning and is dropped, so callers get only lines worth showing.
void Add(std::vector<std::string>* lines, std::string line) {
  if (!line.empty()) lines->push_back(std::move(line));
}

}  // namespace

std::vector<std::string> AddressWarnings(std::string_view start, std::string_view exec,
                                         Shells shells) {
  std::vector<std::string> lines;
  Add(&lines, AddressWarning("start address", start, shells));
  Add(&lines, AddressWarning("exec address", exec, shells));
  return lines;
}

std::vector<std::string> InputWarnings(std::string_view input_path, Address load,
                                       std::uint64_t size, const DiskBinaryScanner& disk) {
  std::vector<std::string> lines;
  Add(&lines, PastTopWarning(input_path, load, size));
  // Complete() is asked first because the segment count and exec address mean nothing without a
  // match.
  if (disk.Complete()) Add(&lines, DiskBinaryWarning(input_path, disk.segments(), disk.exec()));
  return lines;
}

}  // namespace vorcask
