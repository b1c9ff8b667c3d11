// SPDX-License-Identifier: MIT
// The writer on any input, name, addresses and read pattern: the image
// parses back into the same bytes, every checksum holds, and its length is
// 283 + N + 6 x blocks. The fuzz input is: 8 name bytes, 2 exec, 2 load, 1
// read piece size, then the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cassette/cassette.h"
#include "support/memory_io.h"

namespace {

using vorcask::testing::Bytes;
using vorcask::testing::MemorySink;
using vorcask::testing::MemorySource;

// The input's bytes, delivered `piece` at a time.
MemorySource Source(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  return MemorySource(Bytes(data, data + size), piece);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Checks one framed block at `at`; returns its data and moves past it.
Bytes Block(const Bytes& image, std::size_t& at, std::uint8_t type) {
  Check(at + 6 <= image.size());
  Check(image[at] == 0x55 && image[at + 1] == 0x3C && image[at + 2] == type);
  std::size_t n = image[at + 3];
  Check(at + 6 + n <= image.size());
  Bytes data(image.begin() + static_cast<std::ptrdiff_t>(at + 4),
             image.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
  unsigned sum = type + static_cast<unsigned>(n);
  for (std::uint8_t b : data) sum += b;
  Check(image[at + 4 + n] == (sum & 0xFF));
  Check(image[at + 5 + n] == 0x55);
  at += n + 6;
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 0;
  vorcask::TapeName name;
  std::copy_n(data, 8, name.begin());
  auto exec = static_cast<vorcask::Address>(data[8] << 8 | data[9]);
  auto load = static_cast<vorcask::Address>(data[10] << 8 | data[11]);
  std::size_t piece = std::size_t{data[12]} + 1;
  const std::uint8_t* input = data + 13;
  std::size_t n = size - 13;

  vorcask::TapeFile file;
  file.name = name;
  file.load = load;
  file.exec = exec;
  vorcask::ImageBuffer buffer(n);
  Check(buffer.ok());
  MemorySink sink;
  MemorySource source = Source(input, n, piece);
  Check(vorcask::WriteCassetteImage(buffer, sink, source, file) == vorcask::WriteResult::kOk);
  const Bytes& image = sink.bytes;
  std::size_t blocks = (n + 254) / 255;
  Check(image.size() == 283 + n + 6 * blocks);
  Check(image.size() == vorcask::ImageLength(n));

  std::size_t at = 0;
  for (; at < 128; ++at) Check(image[at] == 0x55);
  Bytes namefile = Block(image, at, 0x00);
  Check(namefile.size() == 15);
  Check(std::equal(name.begin(), name.end(), namefile.begin()));
  Check(namefile[8] == 2 && namefile[9] == 0 && namefile[10] == 0);
  Check((namefile[11] << 8 | namefile[12]) == exec && (namefile[13] << 8 | namefile[14]) == load);
  for (std::size_t end = at + 128; at < end; ++at) Check(image[at] == 0x55);
  Bytes back;
  for (std::size_t b = 0; b < blocks; ++b) {
    Bytes part = Block(image, at, 0x01);
    Check(!part.empty() && (part.size() == 255 || b + 1 == blocks));
    back.insert(back.end(), part.begin(), part.end());
  }
  Check(back == Bytes(input, input + n));
  Check(Block(image, at, 0xFF).empty());
  Check(at == image.size());

  // A source that ends one byte early is reported, never padded; one
  // with a byte more than its size is reported, never cut.
  if (n > 0) {
    MemorySink short_sink;
    MemorySource short_source = Source(input, n - 1, piece);
    Check(vorcask::WriteCassetteImage(buffer, short_sink, short_source, file) ==
          vorcask::WriteResult::kReadFailed);
    vorcask::ImageBuffer smaller(n - 1);
    Check(smaller.ok());
    MemorySink long_sink;
    MemorySource long_source = Source(input, n, piece);
    Check(vorcask::WriteCassetteImage(smaller, long_sink, long_source, file) ==
          vorcask::WriteResult::kReadFailed);
  }
  return 0;
}
