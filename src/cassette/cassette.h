// SPDX-License-Identifier: MIT
// The .c10 cassette image: the byte stream of a tape in the block format of
// the TRS-80 Color Computer and MC-10, holding one machine-language file.
//
//   leader      128 x 0x55
//   namefile    block type 0x00: name, file type, flags, exec, load
//   leader      128 x 0x55
//   data        block type 0x01, 1 to 255 bytes each, in input order
//   EOF         block type 0xFF, empty
//
// Every block is framed as 55 3C type length data... checksum 55, the
// checksum being (type + length + data) modulo 256.
#ifndef VORCASK_CASSETTE_CASSETTE_H_
#define VORCASK_CASSETTE_CASSETTE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rules/rules.h"

namespace vorcask {

constexpr std::size_t kLeaderLength = 128;
constexpr std::uint8_t kLeaderByte = 0x55;
constexpr std::uint8_t kSyncByte = 0x3C;
constexpr std::uint8_t kNamefileBlock = 0x00;
constexpr std::uint8_t kDataBlock = 0x01;
constexpr std::uint8_t kEofBlock = 0xFF;
constexpr std::uint8_t kMachineLanguageFile = 0x02;
constexpr std::uint8_t kAsciiFlagBinary = 0x00;
constexpr std::uint8_t kGapFlagNoGaps = 0x00;
/// A block's length byte counts at most 255 data bytes.
constexpr std::size_t kMaxBlockData = 255;
static_assert(kMaxBlockData <= UINT8_MAX, "a block's length fits its length byte");
/// Lead, sync, type and length before the data; checksum and trail after.
constexpr std::size_t kBlockFraming = 6;
constexpr std::size_t kMaxFramedBlock = kMaxBlockData + kBlockFraming;
constexpr std::size_t kNamefileData = kTapeNameLength + 7;
/// The image goes to its sink in pieces of this many bytes, but for the
/// last (see cassette.cpp for why this size).
constexpr std::size_t kWriteSize = 1 << 20;

/// The one file on the tape, as its namefile block describes it.
struct TapeFile {
  TapeName name;
  Address load;  ///< where the program is loaded: the start address
  Address exec;  ///< where EXEC starts it
};

/// Where the image goes. Write takes all `size` bytes or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const std::uint8_t* data, std::size_t size) = 0;
};

/// Where the input's bytes come from. Read returns the count read, 0 at
/// the end, or -1 on an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t Read(std::uint8_t* data, std::size_t size) = 0;
};

enum class WriteResult { kOk, kReadFailed, kWriteFailed };

/// The length of the image of an input of `input_size` bytes.
std::uint64_t ImageLength(std::uint64_t input_size);

/// The memory that writing the image of an input takes, allocated at once
/// so that a shortage shows before anything is written: no more than the
/// input and its image need, and never more than about 2 MiB.
class ImageBuffer {
 public:
  explicit ImageBuffer(std::uint64_t input_size);
  /// False when the memory could not be had.
  bool ok() const { return data_ != nullptr; }

  std::uint64_t input_size() const { return input_size_; }
  /// Where the input is read to, page-aligned, with room before it for the
  /// bytes of a block that a read left incomplete.
  std::uint8_t* input() const { return input_; }
  /// Where the image is framed, page-aligned.
  std::uint8_t* image() const { return image_; }

 private:
  std::uint64_t input_size_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::uint8_t* input_ = nullptr;
  std::uint8_t* image_ = nullptr;
};

/// Frames one block into `out`, which has room for size + kBlockFraming
/// bytes, and returns the count written.
std::size_t WriteBlock(std::uint8_t* out, std::uint8_t block_type, const std::uint8_t* data,
                       std::size_t size);

/// Writes the whole image of the input that `input` delivers, which must be
/// exactly `buffer.input_size()` bytes long. Stops at the first failure: a
/// failed write, a failed read, or an input that ends before its size or
/// goes on after it (bytes are never invented, and never dropped).
WriteResult WriteCassetteImage(const ImageBuffer& buffer, ByteSink& output, ByteSource& input,
                               const TapeFile& file);

}  // namespace vorcask

#endif  // VORCASK_CASSETTE_CASSETTE_H_
