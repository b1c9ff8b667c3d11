// SPDX-License-Identifier: MIT
// The disk-binary scanner on any bytes, fed in pieces cut where the input's
// first byte says: the answer never depends on how the bytes arrive, and
// agrees with a plain reading of the whole file at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cassette/disk_binary.h"

namespace {

struct Reading {
  bool complete = false;
  std::uint64_t segments = 0;
  unsigned exec = 0;
};

// The format read the obvious way, record by record, over the whole file.
Reading ReadWhole(const std::uint8_t* data, std::size_t size) {
  Reading r;
  std::size_t at = 0;
  std::uint64_t segments = 0;
  while (size - at >= 5) {
    std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
    if (data[at] == 0xFF) {
      if (segments > 0 && length == 0 && at + 5 == size) {
        r = {true, segments, unsigned{data[at + 3]} << 8 | data[at + 4]};
      }
      return r;
    }
    if (data[at] != 0x00 || length == 0 || size - at - 5 < length) return r;
    at += 5 + length;
    ++segments;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 7 + 1;
  ++data;
  --size;
  vorcask::DiskBinaryScanner whole, pieces;
  whole.Feed(data, size);
  for (std::size_t at = 0; at < size; at += piece) {
    pieces.Feed(data + at, size - at < piece ? size - at : piece);
  }
  Reading expected = ReadWhole(data, size);
  for (const vorcask::DiskBinaryScanner* s : {&whole, &pieces}) {
    if (s->Complete() != expected.complete) std::abort();
    if (expected.complete && (s->segments() != expected.segments || s->exec() != expected.exec)) {
      std::abort();
    }
  }
  return 0;
}
