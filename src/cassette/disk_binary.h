// SPDX-License-Identifier: MIT
// The Disk BASIC binary (the LOADM file of the Color Computer's disk
// system), recognised so that the user can be told when one is about to go
// onto a tape as if it were raw bytes:
//
//   segment     00, length (2), load address (2), length bytes of data
//               ... one or more of them, then
//   closing     FF, 00 00, exec address (2)
//
// All values are high byte first. A tape holds one file at one address, so
// none of these headers belong on it.
#ifndef VORCASK_CASSETTE_DISK_BINARY_H_
#define VORCASK_CASSETTE_DISK_BINARY_H_

#include <cstddef>
#include <cstdint>

#include "cassette/cassette.h"

namespace vorcask {

constexpr std::uint8_t kDiskSegment = 0x00;
constexpr std::uint8_t kDiskClosing = 0xFF;
/// The type byte and two 16-bit values that open every record.
constexpr std::size_t kDiskRecordHeader = 5;

/// Follows bytes as they arrive, in pieces of any size, and tells whether
/// all of them together are exactly a disk binary: at least one segment
/// (Disk BASIC writes none empty, so an empty one ends the match), then the
/// closing record as the very last bytes. The work is per record, not per
/// byte: a segment's data is skipped, and a mismatch ends all work.
class DiskBinaryScanner {
 public:
  void Feed(const std::uint8_t* data, std::size_t size);

  /// True when the bytes fed so far end exactly with the closing record.
  bool Complete() const { return state_ == State::kComplete; }
  /// Meaningful when Complete().
  std::uint64_t segments() const { return segments_; }
  Address exec() const { return exec_; }

 private:
  enum class State { kHeader, kData, kComplete, kNot };
  void EndHeader();

  State state_ = State::kHeader;
  std::uint8_t header_[kDiskRecordHeader] = {};
  std::size_t header_used_ = 0;
  std::size_t data_left_ = 0;
  std::uint64_t segments_ = 0;
  Address exec_ = 0;
};

/// A ByteSource that passes every read of another one through unchanged,
/// and shows what it delivered to a DiskBinaryScanner on the way.
class DiskBinaryWatch : public ByteSource {
 public:
  explicit DiskBinaryWatch(ByteSource& source) : source_(source) {}
  std::int64_t Read(std::uint8_t* data, std::size_t size) override;
  const DiskBinaryScanner& scanner() const { return scanner_; }

 private:
  ByteSource& source_;
  DiskBinaryScanner scanner_;
};

}  // namespace vorcask

#endif  // VORCASK_CASSETTE_DISK_BINARY_H_
