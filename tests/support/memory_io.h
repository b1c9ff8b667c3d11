// SPDX-License-Identifier: MIT
// A sink and a source in memory, for the tests of what reads and writes
// through them: a sink that can fail at a chosen byte, and a source that
// delivers in pieces and can fail at its end.
#ifndef VORCASK_TESTS_SUPPORT_MEMORY_IO_H_
#define VORCASK_TESTS_SUPPORT_MEMORY_IO_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cassette/cassette.h"

namespace vorcask::testing {

using Bytes = std::vector<std::uint8_t>;

class MemorySink : public ByteSink {
 public:
  /// Fails the write that would take the image past `fail_after` bytes.
  explicit MemorySink(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    ++writes;
    if (bytes.size() + size > fail_after_) return false;
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  Bytes bytes;
  int writes = 0;

 private:
  std::size_t fail_after_;
};

/// Delivers `data` in pieces of at most `piece` bytes, then fails or ends.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data, std::size_t piece = SIZE_MAX, bool fail_at_end = false)
      : data_(std::move(data)), piece_(piece), fail_at_end_(fail_at_end) {}
  std::int64_t Read(std::uint8_t* out, std::size_t size) override {
    std::size_t n = std::min({size, piece_, data_.size() - at_});
    if (n == 0 && fail_at_end_) return -1;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out);
    at_ += n;
    return static_cast<std::int64_t>(n);
  }

 private:
  Bytes data_;
  std::size_t piece_;
  bool fail_at_end_;
  std::size_t at_ = 0;
};

}  // namespace vorcask::testing

#endif  // VORCASK_TESTS_SUPPORT_MEMORY_IO_H_
