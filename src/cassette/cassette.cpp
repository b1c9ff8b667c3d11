// SPDX-License-Identifier: MIT
#include "cassette/cassette.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorcask {
namespace {

// The input is read, and the image written, in pieces of 1 MiB at offsets
// that are multiples of it: whole pages at page-aligned offsets are what
// the page cache copies fastest. Blocks of 255 bytes are cut across the
// pieces. Measured with bench/run, 64 KiB pieces took a third longer, and
// pieces that were not page-aligned longer still; 2 MiB gained nothing.
constexpr std::size_t kReadSize = 1 << 20;
constexpr std::size_t kWriteSize = 1 << 20;
constexpr std::size_t kHeaderLength = kLeaderLength + kNamefileData + kBlockFraming + kLeaderLength;
constexpr std::size_t kMaxBlock = kMaxBlockData + kBlockFraming;

// The checksum is a sum modulo 256, so adding in bytes is exact, and lets
// the compiler add 16 or 32 of them at a time.
std::uint8_t Sum(const std::uint8_t* data, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  return sum;
}

// WriteBlock for a data block of 255 bytes, the common case, made fast: its
// data is copied and summed as 256 bytes, a whole number of vector words,
// so there is no odd tail to finish a byte at a time. The extra byte is read
// from `data[255]`, which must be readable, and is subtracted again; its copy
// lands where the checksum goes, and the checksum overwrites it.
std::size_t WriteFullDataBlock(std::uint8_t* out, const std::uint8_t* data) {
  constexpr std::size_t kWide = kMaxBlockData + 1;
  out[0] = kLeaderByte;
  out[1] = kSyncByte;
  out[2] = kDataBlock;
  out[3] = static_cast<std::uint8_t>(kMaxBlockData);
  std::memcpy(out + 4, data, kWide);
  std::uint8_t sum = static_cast<std::uint8_t>(Sum(data, kWide) - data[kMaxBlockData]);
  out[4 + kMaxBlockData] = static_cast<std::uint8_t>(kDataBlock + kMaxBlockData + sum);
  out[5 + kMaxBlockData] = kLeaderByte;
  return kMaxBlockData + kBlockFraming;
}

std::uint8_t High(Address a) {
  return static_cast<std::uint8_t>(a >> 8);
}
std::uint8_t Low(Address a) {
  return static_cast<std::uint8_t>(a & 0xFF);
}

// Fills `data` completely, across short reads. Returns false on an error or
// when the input ends first.
bool ReadFully(ByteSource& input, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::int64_t got = input.Read(data, size);
    if (got <= 0 || static_cast<std::uint64_t>(got) > size) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Buffers are left uninitialised: zeroing them would touch every page, which
// costs more than the whole conversion of a small input.
std::unique_ptr<std::uint8_t[]> UninitializedBytes(std::size_t size) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

// Collects the image and hands it to the sink in pieces of exactly
// kWriteSize bytes, but for the last.
class OutputBuffer {
 public:
  explicit OutputBuffer(ByteSink& sink) : sink_(sink), data_(UninitializedBytes(kCapacity)) {}

  /// Room for at least kMaxBlock bytes, filled by the caller, then Commit.
  std::uint8_t* Space() { return data_.get() + used_; }

  bool Commit(std::size_t size) {
    used_ += size;
    if (used_ < kWriteSize) return true;
    if (!sink_.Write(data_.get(), kWriteSize)) return false;
    used_ -= kWriteSize;
    std::memmove(data_.get(), data_.get() + kWriteSize, used_);
    return true;
  }

  bool Finish() { return used_ == 0 || sink_.Write(data_.get(), used_); }

 private:
  static constexpr std::size_t kCapacity = kWriteSize + kHeaderLength + kMaxBlock;
  ByteSink& sink_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t used_ = 0;
};

std::size_t WriteHeader(std::uint8_t* out, const TapeName& name, Address exec, Address load) {
  std::uint8_t namefile[kNamefileData];
  std::uint8_t* p = std::copy(name.begin(), name.end(), namefile);
  *p++ = kMachineLanguageFile;
  *p++ = kBinaryFile;
  *p++ = kNoGaps;
  *p++ = High(exec);
  *p++ = Low(exec);
  *p++ = High(load);
  *p++ = Low(load);

  std::size_t n = 0;
  std::memset(out, kLeaderByte, kLeaderLength);
  n += kLeaderLength;
  n += WriteBlock(out + n, kNamefileBlock, namefile, sizeof namefile);
  std::memset(out + n, kLeaderByte, kLeaderLength);
  n += kLeaderLength;
  return n;
}

}  // namespace

std::uint64_t ImageLength(std::uint64_t input_size) {
  std::uint64_t blocks = (input_size + kMaxBlockData - 1) / kMaxBlockData;
  return kHeaderLength + input_size + kBlockFraming * blocks + kBlockFraming;
}

std::size_t WriteBlock(std::uint8_t* out, std::uint8_t block_type, const std::uint8_t* data,
                       std::size_t size) {
  auto length = static_cast<std::uint8_t>(size);
  out[0] = kLeaderByte;
  out[1] = kSyncByte;
  out[2] = block_type;
  out[3] = length;
  if (size > 0) std::memcpy(out + 4, data, size);
  out[4 + size] = static_cast<std::uint8_t>(block_type + length + Sum(data, size));
  out[5 + size] = kLeaderByte;
  return size + kBlockFraming;
}

WriteResult WriteCassetteImage(ByteSink& output, ByteSource& input, std::uint64_t input_size,
                               const TapeName& name, Address exec, Address load) {
  OutputBuffer out(output);
  if (!out.Commit(WriteHeader(out.Space(), name, exec, load))) return WriteResult::kWriteFailed;

  // The bytes of a block not yet complete wait at the front of `in`.
  // One byte of slack: WriteFullDataBlock reads one past the data.
  auto in = UninitializedBytes(kMaxBlockData + kReadSize + 1);
  std::size_t waiting = 0;
  for (std::uint64_t remaining = input_size; remaining > 0;) {
    auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadSize));
    if (!ReadFully(input, in.get() + waiting, size)) return WriteResult::kReadFailed;
    remaining -= size;
    std::size_t available = waiting + size;
    in[available] = 0;  // the byte WriteFullDataBlock may read past the data
    std::size_t at = 0;
    // The last block may be short; every other one is full.
    while (available - at >= kMaxBlockData || (remaining == 0 && at < available)) {
      std::size_t block = std::min(kMaxBlockData, available - at);
      std::size_t framed = block == kMaxBlockData
                               ? WriteFullDataBlock(out.Space(), in.get() + at)
                               : WriteBlock(out.Space(), kDataBlock, in.get() + at, block);
      if (!out.Commit(framed)) return WriteResult::kWriteFailed;
      at += block;
    }
    waiting = available - at;
    std::memmove(in.get(), in.get() + at, waiting);
  }
  if (!out.Commit(WriteBlock(out.Space(), kEofBlock, nullptr, 0)) || !out.Finish()) {
    return WriteResult::kWriteFailed;
  }
  return WriteResult::kOk;
}

}  // namespace vorcask
