// SPDX-License-Identifier: MIT
#include "cassette/cassette.h"
#include "cassette/reference_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorcask {
namespace {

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

TapeName Name(const char (&text)[kTapeNameLength + 1]) {
  TapeName name;
  std::copy_n(text, kTapeNameLength, name.begin());
  return name;
}

Bytes ReferenceImage(const Bytes& data, const TapeName& name, Address exec, Address load) {
  std::string image = testing::ReferenceImage(std::string(data.begin(), data.end()),
                                              std::string(name.begin(), name.end()), exec, load);
  return Bytes(image.begin(), image.end());
}

Bytes Image(const Bytes& data, const TapeName& name = Name("DEMO    "), Address exec = 0x4010,
            Address load = 0x4000) {
  MemorySink sink;
  MemorySource source(data);
  EXPECT_EQ(WriteCassetteImage(sink, source, data.size(), name, exec, load), WriteResult::kOk);
  return sink.bytes;
}

Bytes Slice(const Bytes& image, std::size_t from, std::size_t to) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(from),
               image.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(WriteCassetteImage, WorkedExample) {
  Bytes image = Image({0x01, 0x02, 0x03});
  ASSERT_EQ(image.size(), 292u);
  EXPECT_EQ(Slice(image, 0, 128), Bytes(128, 0x55));
  EXPECT_EQ(Slice(image, 128, 149),
            (Bytes{0x55, 0x3C, 0x00, 0x0F, 0x44, 0x45, 0x4D, 0x4F, 0x20, 0x20, 0x20,
                   0x20, 0x02, 0x00, 0x00, 0x40, 0x10, 0x40, 0x00, 0x46, 0x55}));
  EXPECT_EQ(Slice(image, 149, 277), Bytes(128, 0x55));
  EXPECT_EQ(Slice(image, 277, 286), (Bytes{0x55, 0x3C, 0x01, 0x03, 0x01, 0x02, 0x03, 0x0A, 0x55}));
  EXPECT_EQ(Slice(image, 286, 292), (Bytes{0x55, 0x3C, 0xFF, 0x00, 0xFF, 0x55}));
}

TEST(WriteCassetteImage, SizeClassesAndBlockLengths) {
  struct Case {
    std::size_t input;
    std::size_t image;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {0, 283, {}},         {1, 290, {1}},          {254, 543, {254}},         {255, 544, {255}},
      {256, 551, {255, 1}}, {510, 805, {255, 255}}, {511, 812, {255, 255, 1}},
  };
  for (const Case& c : cases) {
    Bytes image = Image(Bytes(c.input, 0xA5));
    EXPECT_EQ(image.size(), c.image) << c.input;
    EXPECT_EQ(ImageLength(c.input), c.image) << c.input;
    std::size_t at = 277;
    for (std::size_t length : c.blocks) {
      ASSERT_LT(at + 3, image.size());
      EXPECT_EQ(image[at + 2], 0x01) << c.input;
      EXPECT_EQ(image[at + 3], length) << c.input;
      at += length + 6;
    }
    EXPECT_EQ(Slice(image, at, image.size()), (Bytes{0x55, 0x3C, 0xFF, 0x00, 0xFF, 0x55}))
        << c.input;
  }
}

TEST(WriteCassetteImage, ChecksumsWrap) {
  Bytes image = Image(Bytes(255, 0xFF), Name("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), 0xFFFF, 0xFFFF);
  // Namefile: 0 + 15 + 8 x 0xFF + 2 + 4 x 0xFF, modulo 256.
  EXPECT_EQ(image[128 + 4 + 15], (15 + 8 * 255 + 2 + 4 * 255) % 256);
  EXPECT_EQ(image[277 + 4 + 255], 1);  // (1 + 255 + 255 x 255) modulo 256
}

TEST(WriteCassetteImage, DataAndAddressesPassUnchanged) {
  Bytes data = {0x55, 0x3C, 0x55, 0x3C, 0x00, 0xFF, 0x01};
  for (auto [exec, load] :
       {std::pair<Address, Address>{0, 0}, {0xFFFF, 0xFFFF}, {0x1234, 0x1234}, {0x0001, 0xFF00}}) {
    Bytes image = Image(data, Name("ANY NAME"), exec, load);
    EXPECT_EQ(Slice(image, 277 + 4, 277 + 4 + data.size()), data);
    EXPECT_EQ(Slice(image, 128 + 4 + 11, 128 + 4 + 15),
              (Bytes{static_cast<std::uint8_t>(exec >> 8), static_cast<std::uint8_t>(exec),
                     static_cast<std::uint8_t>(load >> 8), static_cast<std::uint8_t>(load)}));
  }
}

TEST(WriteCassetteImage, MatchesTheByteAtATimeFormAcrossChunkBoundaries) {
  std::mt19937 random(20261222);
  const TapeName name = Name("R@ND0M 1");
  // Sizes at block edges and at the edges of the writer's 1 MiB pieces.
  for (std::size_t size : {0u, 1u, 254u, 255u, 256u, 65536u, 1048320u, 1048575u, 1048576u, 1048577u,
                           1048831u, 2097152u + 300u}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // A source that hands over odd-sized pieces must not change a byte.
    for (std::size_t piece : {SIZE_MAX, std::size_t{7}, std::size_t{4096}}) {
      MemorySink sink;
      MemorySource source(data, piece);
      ASSERT_EQ(WriteCassetteImage(sink, source, size, name, 0x4C00, 0x3000), WriteResult::kOk);
      ASSERT_EQ(sink.bytes, ReferenceImage(data, name, 0x4C00, 0x3000))
          << size << " bytes in pieces of " << piece;
      EXPECT_EQ(sink.bytes.size(), ImageLength(size));
    }
  }
}

TEST(WriteCassetteImage, BigInputsGoThroughInPiecesOfBoundedSize) {
  // What the writer holds at once must not grow with the input.
  class MeasuringSink : public ByteSink {
   public:
    bool Write(const std::uint8_t*, std::size_t size) override {
      largest = std::max(largest, size);
      total += size;
      return true;
    }
    std::size_t largest = 0;
    std::uint64_t total = 0;
  };
  class ZeroSource : public ByteSource {
   public:
    std::int64_t Read(std::uint8_t* data, std::size_t size) override {
      std::fill_n(data, size, 0);
      largest = std::max(largest, size);
      return static_cast<std::int64_t>(size);
    }
    std::size_t largest = 0;
  };
  const std::uint64_t size = std::uint64_t{64} << 20;
  MeasuringSink sink;
  ZeroSource source;
  ASSERT_EQ(WriteCassetteImage(sink, source, size, Name("BIG     "), 0, 0), WriteResult::kOk);
  EXPECT_EQ(sink.total, ImageLength(size));
  EXPECT_LE(sink.largest, std::size_t{4} << 20);
  EXPECT_LE(source.largest, std::size_t{4} << 20);
}

TEST(ImageLength, CountsEveryBlockOfInputsBeyond4GiB) {
  // 2^32 bytes: 16843009 blocks, the last of them 1 byte long.
  const std::uint64_t size = std::uint64_t{1} << 32;
  EXPECT_EQ(ImageLength(size), 283 + size + 6 * 16843010ull);
}

TEST(WriteCassetteImage, StopsAtTheFirstFailedWrite) {
  for (std::size_t fail_after : {0u, 276u, 100000u}) {
    MemorySink sink(fail_after);
    MemorySource source(Bytes(300000, 1));
    EXPECT_EQ(WriteCassetteImage(sink, source, 300000, Name("X       "), 0, 0),
              WriteResult::kWriteFailed);
    EXPECT_LE(sink.bytes.size(), fail_after);
    // Nothing more is tried once a write has failed.
    EXPECT_EQ(sink.writes, static_cast<int>(sink.bytes.empty() ? 1 : 2));
  }
}

TEST(WriteCassetteImage, ReportsAnInputThatEndsEarlyOrFails) {
  for (bool fail : {false, true}) {
    for (std::size_t delivered : {0u, 100u, 65280u, 70000u}) {
      MemorySink sink;
      MemorySource source(Bytes(delivered, 9), 1000, fail);
      EXPECT_EQ(WriteCassetteImage(sink, source, delivered + 1, Name("SHORT   "), 0, 0),
                WriteResult::kReadFailed)
          << delivered << (fail ? " then an error" : " then the end");
      // No image is ever padded out to its promised length.
      EXPECT_LT(sink.bytes.size(), ImageLength(delivered + 1));
    }
  }
}

TEST(WriteCassetteImage, ReadsNoMoreThanTheSizeTaken) {
  MemorySink sink;
  MemorySource source(Bytes(600, 3));  // the file grew after its size was taken
  ASSERT_EQ(WriteCassetteImage(sink, source, 500, Name("GROWN   "), 0, 0), WriteResult::kOk);
  EXPECT_EQ(sink.bytes, ReferenceImage(Bytes(500, 3), Name("GROWN   "), 0, 0));
}

TEST(WriteBlock, FramesTheGivenData) {
  std::uint8_t out[3 + 6];
  const std::uint8_t data[] = {0x10, 0x20, 0x30};
  ASSERT_EQ(WriteBlock(out, 0x01, data, 3), 9u);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{0x55, 0x3C, 0x01, 0x03, 0x10, 0x20, 0x30, 0x64, 0x55}));
  ASSERT_EQ(WriteBlock(out, 0xFF, nullptr, 0), 6u);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x55, 0x3C, 0xFF, 0x00, 0xFF, 0x55}));
}

}  // namespace
}  // namespace vorcask
