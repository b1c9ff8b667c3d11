// SPDX-License-Identifier: MIT
#include "cassette/disk_binary.h"

#include <algorithm>

namespace vorcask {
namespace {

// Joins two bytes high byte first: 0x4C, 0x00 gives 0x4C00.
Address Word(const std::uint8_t* high) {
  return static_cast<Address>(high[0] << 8 | high[1]);
}

}  // namespace

void DiskBinaryScanner::Feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && state_ != State::kNot) {
    switch (state_) {
      case State::kHeader: {
        // Takes only what the header still lacks, so one split between calls gathers in header_:
        // with 3 bytes held, at most 2 more are copied.
        std::size_t n = std::min(size, kDiskRecordHeader - header_used_);
        std::copy_n(data, n, header_ + header_used_);
        header_used_ += n;
        data += n;
        size -= n;
        // The record's type is known from its first byte.
        if (header_[0] != kDiskSegment && header_[0] != kDiskClosing) state_ = State::kNot;
        // The state is tested again because a full header of a wrong type must not reach
        // EndHeader(), which could turn kNot back into a match.
        if (state_ == State::kHeader && header_used_ == kDiskRecordHeader) EndHeader();
        break;
      }
      case State::kData: {
        std::size_t n = std::min(size, data_left_);
        data_left_ -= n;
        data += n;
        size -= n;
        if (data_left_ == 0) state_ = State::kHeader;
        break;
      }
      // The loop gets here only with bytes left over, so an empty piece leaves kComplete standing.
      case State::kComplete:  // anything after the closing record
      case State::kNot:
        state_ = State::kNot;
        break;
    }
  }
}

void DiskBinaryScanner::EndHeader() {
  header_used_ = 0;
  const Address length = Word(header_ + 1);
  if (header_[0] == kDiskSegment) {
    if (length == 0) {
      state_ = State::kNot;
      return;
    }
    ++segments_;
    data_left_ = length;
    state_ = State::kData;
    return;
  }
  // The closing record: its length field is 0, and only after a segment.
  exec_ = Word(header_ + 3);
  // exec_ is already set even when this ends in kNot, hence its value counts only with Complete().
  state_ = length == 0 && segments_ > 0 ? State::kComplete : State::kNot;
}

std::int64_t DiskBinaryWatch::Read(std::uint8_t* data, std::size_t size) {
  std::int64_t got = source_.Read(data, size);
  // An end or a failure (0 or less) shows the scanner nothing, and the upper bound keeps Feed()
  // inside the caller's buffer.
  if (got > 0 && static_cast<std::uint64_t>(got) <= size) {
    scanner_.Feed(data, static_cast<std::size_t>(got));
  }
  return got;
}

}  // namespace vorcask
