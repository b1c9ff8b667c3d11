#include "cassette/cassette.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorcask {
namespace {

// The input is read this many full blocks at a time, and the image is
// handed to the sink in pieces of about the same size: large enough that
// system calls cost little per byte, small enough to stay in cache.
constexpr std::size_t kBlocksPerChunk = 256;
constexpr std::size_t kChunkData = kBlocksPerChunk * kMaxBlockData;
constexpr std::size_t kHeaderLength = kLeaderLength + kNamefileData + kBlockFraming + kLeaderLength;
constexpr std::size_t kOutputCapacity =
    kHeaderLength + kBlocksPerChunk * (kMaxBlockData + kBlockFraming) + kBlockFraming;

std::uint8_t Sum(const std::uint8_t* data, std::size_t size) {
  unsigned sum = 0;  // a wide accumulator lets the compiler vectorise
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  return static_cast<std::uint8_t>(sum);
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
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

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
  // memmove: the data may already sit at its place in `out`.
  if (size > 0) std::memmove(out + 4, data, size);
  out[4 + size] = static_cast<std::uint8_t>(block_type + length + Sum(data, size));
  out[5 + size] = kLeaderByte;
  return size + kBlockFraming;
}

WriteResult WriteCassetteImage(ByteSink& output, ByteSource& input, std::uint64_t input_size,
                               const TapeName& name, Address exec, Address load) {
  auto chunk = std::make_unique<std::uint8_t[]>(kChunkData);
  auto out = std::make_unique<std::uint8_t[]>(kOutputCapacity);
  std::size_t used = WriteHeader(out.get(), name, exec, load);

  for (std::uint64_t remaining = input_size; remaining > 0;) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkData));
    if (!ReadFully(input, chunk.get(), size)) return WriteResult::kReadFailed;
    remaining -= size;
    for (std::size_t at = 0; at < size; at += kMaxBlockData) {
      std::size_t block = std::min(kMaxBlockData, size - at);
      used += WriteBlock(out.get() + used, kDataBlock, chunk.get() + at, block);
    }
    // The header rides along with the first chunk; the EOF block, below,
    // with the last.
    if (remaining > 0) {
      if (!output.Write(out.get(), used)) return WriteResult::kWriteFailed;
      used = 0;
    }
  }
  used += WriteBlock(out.get() + used, kEofBlock, nullptr, 0);
  if (!output.Write(out.get(), used)) return WriteResult::kWriteFailed;
  return WriteResult::kOk;
}

}  // namespace vorcask
