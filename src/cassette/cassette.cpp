// SPDX-License-Identifier: MIT
#include "cassette/cassette.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vorcask {
namespace {

// The input is read, and the image written, in pieces of 1 MiB at offsets
// that are multiples of it: whole pages at page-aligned offsets are what
// the page cache copies fastest (bench/README.md has what smaller and
// larger pieces measured). Blocks of 255 bytes are cut across the pieces.
constexpr std::size_t kReadSize = 1 << 20;
constexpr std::size_t kHeaderLength = kLeaderLength + kNamefileData + kBlockFraming + kLeaderLength;
constexpr std::size_t kPageSize = 4096;

std::uint8_t* AlignedUp(std::uint8_t* p) {
  auto address = reinterpret_cast<std::uintptr_t>(p);
  return p + (kPageSize - address % kPageSize) % kPageSize;
}

// The checksum is a sum modulo 256, so adding in bytes is exact, and lets
// the compiler add 16 or 32 of them at a time.
std::uint8_t Sum(const std::uint8_t* data, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  return sum;
}

std::uint8_t High(Address a) {
  return static_cast<std::uint8_t>(a >> 8);
}
std::uint8_t Low(Address a) {
  return static_cast<std::uint8_t>(a & 0xFF);
}

// Fills `data` completely, across short reads. Returns false on an error,
// when the input ends first, or when a read claims more than it was asked.
bool ReadFully(ByteSource& input, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    std::int64_t got = input.Read(data, size);
    if (got <= 0 || static_cast<std::uint64_t>(got) > size) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// True when the input has nothing after the bytes its size promised.
bool AtEnd(ByteSource& input) {
  std::uint8_t extra;
  return input.Read(&extra, 1) == 0;
}

// The largest piece handed to the sink at once: the whole image, when it
// is smaller than that.
std::size_t WriteSizeFor(std::uint64_t image_length) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(image_length, kWriteSize));
}

// Collects the image and hands it to the sink in pieces of exactly
// write_size_ bytes, but for the last.
class OutputBuffer {
 public:
  OutputBuffer(ByteSink& sink, const ImageBuffer& buffer)
      : sink_(sink),
        data_(buffer.image()),
        write_size_(WriteSizeFor(ImageLength(buffer.input_size()))) {}

  /// Where the caller frames the header (into the empty buffer) or the
  /// next block, then calls Append with its length. There is room for it:
  /// after each Append fewer than write_size_ bytes wait, and the buffer
  /// holds write_size_ + kMaxFramedBlock bytes, or the whole image.
  std::uint8_t* Space() { return data_ + used_; }

  bool Append(std::size_t size) {
    used_ += size;
    if (used_ < write_size_) return true;
    if (!sink_.Write(data_, write_size_)) return false;
    used_ -= write_size_;
    std::memmove(data_, data_ + write_size_, used_);
    return true;
  }

  bool Finish() { return used_ == 0 || sink_.Write(data_, used_); }

 private:
  ByteSink& sink_;
  std::uint8_t* data_;
  std::size_t write_size_;
  std::size_t used_ = 0;
};

std::size_t WriteHeader(std::uint8_t* out, const TapeFile& file) {
  std::uint8_t namefile[kNamefileData];
  std::uint8_t* p = std::copy(file.name.begin(), file.name.end(), namefile);
  *p++ = kMachineLanguageFile;
  *p++ = kAsciiFlagBinary;
  *p++ = kGapFlagNoGaps;
  *p++ = High(file.exec);
  *p++ = Low(file.exec);
  *p++ = High(file.load);
  *p++ = Low(file.load);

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

ImageBuffer::ImageBuffer(std::uint64_t input_size) : input_size_(input_size) {
  // A read goes in after the bytes of a block not yet complete, of which
  // there are none when the whole input comes in one read.
  auto read_size = static_cast<std::size_t>(std::min<std::uint64_t>(input_size, kReadSize));
  std::size_t carried = input_size > kReadSize ? kMaxBlockData - 1 : 0;
  auto image_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(ImageLength(input_size), kWriteSize + kMaxFramedBlock));
  // Copies in and out of the kernel run fastest between page-aligned
  // addresses (bench/README.md).
  std::size_t size = kPageSize + carried + read_size + kPageSize + image_size;
  // Left uninitialised: zeroing would touch every page, which costs more
  // than the whole conversion of a small input.
  data_.reset(new (std::nothrow) std::uint8_t[size]);
  if (data_ == nullptr) return;
  input_ = AlignedUp(data_.get() + carried);
  image_ = AlignedUp(input_ + read_size);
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

WriteResult WriteCassetteImage(const ImageBuffer& buffer, ByteSink& output, ByteSource& input,
                               const TapeFile& file) {
  OutputBuffer out(output, buffer);
  if (!out.Append(WriteHeader(out.Space(), file))) return WriteResult::kWriteFailed;

  // The bytes of a block that a read left incomplete wait just before
  // `read_to`, so that the next read completes it.
  std::uint8_t* read_to = buffer.input();
  std::size_t waiting = 0;
  for (std::uint64_t remaining = buffer.input_size(); remaining > 0;) {
    auto size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadSize));
    if (!ReadFully(input, read_to, size)) return WriteResult::kReadFailed;
    remaining -= size;
    const std::uint8_t* data = read_to - waiting;
    std::size_t available = waiting + size;
    std::size_t at = 0;
    // The last block may be short; every other one is full.
    while (available - at >= kMaxBlockData || (remaining == 0 && at < available)) {
      std::size_t block = std::min(kMaxBlockData, available - at);
      if (!out.Append(WriteBlock(out.Space(), kDataBlock, data + at, block))) {
        return WriteResult::kWriteFailed;
      }
      at += block;
    }
    waiting = available - at;
    std::memmove(read_to - waiting, data + at, waiting);
  }
  if (!AtEnd(input)) return WriteResult::kReadFailed;
  if (!out.Append(WriteBlock(out.Space(), kEofBlock, nullptr, 0)) || !out.Finish()) {
    return WriteResult::kWriteFailed;
  }
  return WriteResult::kOk;
}

}  // namespace vorcask
