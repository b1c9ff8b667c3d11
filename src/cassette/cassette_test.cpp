// SPDX-License-Identifier: MIT
#include "cassette/cassette.h"
#include "support/memory_io.h"
#include "support/reference_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorcask {
namespace {

using testing::Bytes;

using testing::MemorySink;
using testing::MemorySource;

TapeName Name(const char (&text)[kTapeNameLength + 1]) {
  TapeName name;
  std::copy_n(text, kTapeNameLength, name.begin());
  return name;
}

Bytes ReferenceImage(const Bytes& data, const TapeFile& file) {
  std::string image = testing::ReferenceImage(std::string(data.begin(), data.end()),
                                              std::string(file.name.begin(), file.name.end()),
                                              file.load, file.exec);
  return Bytes(image.begin(), image.end());
}

TapeFile File(const TapeName& name, Address load, Address exec) {
  TapeFile file;
  file.name = name;
  file.load = load;
  file.exec = exec;
  return file;
}

WriteResult Write(ByteSink& sink, ByteSource& source, std::uint64_t size, const TapeFile& file) {
  ImageBuffer buffer(size);
  EXPECT_TRUE(buffer.ok());
  return WriteCassetteImage(buffer, sink, source, file);
}

Bytes Image(const Bytes& data, const TapeFile& file = File(Name("DEMO    "), 0x4000, 0x4010)) {
  MemorySink sink;
  MemorySource source(data);
  EXPECT_EQ(Write(sink, source, data.size(), file), WriteResult::kOk);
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
  Bytes image =
      Image(Bytes(255, 0xFF), File(Name("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), 0xFFFF, 0xFFFF));
  // Namefile: 0 + 15 + 8 x 0xFF + 2 + 4 x 0xFF, modulo 256.
  EXPECT_EQ(image[128 + 4 + 15], (15 + 8 * 255 + 2 + 4 * 255) % 256);
  EXPECT_EQ(image[277 + 4 + 255], 1);  // (1 + 255 + 255 x 255) modulo 256
}

TEST(WriteCassetteImage, DataAndAddressesPassUnchanged) {
  Bytes data = {0x55, 0x3C, 0x55, 0x3C, 0x00, 0xFF, 0x01};
  for (auto [load, exec] :
       {std::pair<Address, Address>{0, 0}, {0xFFFF, 0xFFFF}, {0x1234, 0x1234}, {0xFF00, 0x0001}}) {
    Bytes image = Image(data, File(Name("ANY NAME"), load, exec));
    EXPECT_EQ(Slice(image, 277 + 4, 277 + 4 + data.size()), data);
    EXPECT_EQ(Slice(image, 128 + 4 + 11, 128 + 4 + 15),
              (Bytes{static_cast<std::uint8_t>(exec >> 8), static_cast<std::uint8_t>(exec),
                     static_cast<std::uint8_t>(load >> 8), static_cast<std::uint8_t>(load)}));
  }
}

TEST(WriteCassetteImage, MatchesTheByteAtATimeFormAcrossChunkBoundaries) {
  std::mt19937 random(20261222);
  const TapeName name = Name("R@ND0M 1");
  // Sizes at block edges, at the edges of the writer's 1 MiB pieces, and
  // where the image passes 1 MiB (1024191 bytes give exactly 1 MiB).
  for (std::size_t size : {0u, 1u, 254u, 255u, 256u, 65536u, 1024190u, 1024191u, 1024192u, 1048320u,
                           1048575u, 1048576u, 1048577u, 1048831u, 2097152u + 300u}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    // A source that hands over odd-sized pieces must not change a byte.
    for (std::size_t piece : {SIZE_MAX, std::size_t{7}, std::size_t{4096}}) {
      MemorySink sink;
      MemorySource source(data, piece);
      ASSERT_EQ(Write(sink, source, size, File(name, 0x3000, 0x4C00)), WriteResult::kOk);
      ASSERT_EQ(sink.bytes, ReferenceImage(data, File(name, 0x3000, 0x4C00)))
          << size << " bytes in pieces of " << piece;
      EXPECT_EQ(sink.bytes.size(), ImageLength(size));
    }
  }
}

TEST(WriteCassetteImage, InputsBeyond4GiBGoThroughWholeInPiecesOfBoundedSize) {
  // What the writer holds at once must not grow with the input, and a size
  // beyond 32 bits must survive on a 32-bit system: a cut would write a
  // 2-byte input's image and call it done.
  class MeasuringSink : public ByteSink {
   public:
    bool Write(const std::uint8_t* data, std::size_t size) override {
      largest = std::max(largest, size);
      total += size;
      tail.insert(tail.end(), data, data + size);
      if (tail.size() > 64) tail.erase(tail.begin(), tail.end() - 64);
      return true;
    }
    std::size_t largest = 0;
    std::uint64_t total = 0;
    Bytes tail;
  };
  class ZeroSource : public ByteSource {
   public:
    explicit ZeroSource(std::uint64_t size) : left_(size) {}
    std::int64_t Read(std::uint8_t* data, std::size_t size) override {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
      std::fill_n(data, n, 0);
      left_ -= n;
      largest = std::max(largest, size);
      return static_cast<std::int64_t>(n);
    }
    std::size_t largest = 0;

   private:
    std::uint64_t left_;
  };
  const std::uint64_t size = (std::uint64_t{1} << 32) + 2;
  MeasuringSink sink;
  ZeroSource source(size);
  ASSERT_EQ(Write(sink, source, size, File(Name("BIG     "), 0, 0)), WriteResult::kOk);
  EXPECT_EQ(sink.total, ImageLength(size));
  EXPECT_LE(sink.largest, std::size_t{4} << 20);
  EXPECT_LE(source.largest, std::size_t{4} << 20);
  // 16843009 full blocks, then one of 3 bytes, then the EOF block.
  EXPECT_EQ(Slice(sink.tail, 64 - 15, 64), (Bytes{0x55, 0x3C, 0x01, 0x03, 0, 0, 0, 0x04, 0x55, 0x55,
                                                  0x3C, 0xFF, 0x00, 0xFF, 0x55}));
}

TEST(ImageLength, CountsEveryBlockOfInputsBeyond4GiB) {
  // 2^32 bytes: 16843009 blocks, the last of them 1 byte long.
  const std::uint64_t size = std::uint64_t{1} << 32;
  EXPECT_EQ(ImageLength(size), 283 + size + 6 * 16843010ull);
}

TEST(WriteCassetteImage, StopsAtTheFirstFailedWrite) {
  // An input of three write sizes goes out in whole pieces of that size,
  // and one more for the rest of its image.
  const std::size_t size = 3 * kWriteSize;
  const std::size_t image = static_cast<std::size_t>(ImageLength(size));
  const int pieces = static_cast<int>((image + kWriteSize - 1) / kWriteSize);
  struct Case {
    std::size_t fail_after;  // the sink takes no byte beyond this count
    int writes;              // writes tried, the failed one included
    std::size_t written;
  };
  const Case cases[] = {
      {0, 1, 0},
      {kWriteSize - 1, 1, 0},
      {kWriteSize, 2, kWriteSize},
      {image - 1, pieces, (static_cast<std::size_t>(pieces) - 1) * kWriteSize},
  };
  for (const Case& c : cases) {
    MemorySink sink(c.fail_after);
    MemorySource source(Bytes(size, 1));
    EXPECT_EQ(Write(sink, source, size, File(Name("X       "), 0, 0)), WriteResult::kWriteFailed)
        << c.fail_after;
    EXPECT_EQ(sink.writes, c.writes) << c.fail_after;
    EXPECT_EQ(sink.bytes.size(), c.written) << c.fail_after;
  }
}

TEST(WriteCassetteImage, ReportsAnInputThatIsNotItsSize) {
  // The input ends a byte early, fails a byte early, has a byte more than
  // its size (a file that grew, or a /proc file that claims none), or fails
  // when it is read once more to see that it ends at its size.
  enum class End { kEndsEarly, kFailsEarly, kGoesOn, kFailsAfterItsSize };
  for (End end : {End::kEndsEarly, End::kFailsEarly, End::kGoesOn, End::kFailsAfterItsSize}) {
    for (std::size_t delivered : {1u, 100u, 65280u, 70000u}) {
      std::size_t size = end == End::kGoesOn              ? delivered - 1
                         : end == End::kFailsAfterItsSize ? delivered
                                                          : delivered + 1;
      MemorySink sink;
      bool fails = end == End::kFailsEarly || end == End::kFailsAfterItsSize;
      MemorySource source(Bytes(delivered, 9), 1000, fails);
      EXPECT_EQ(Write(sink, source, size, File(Name("SHORT   "), 0, 0)), WriteResult::kReadFailed)
          << delivered << " delivered, case " << static_cast<int>(end);
      // No image is ever padded out to its promised length, or cut short.
      EXPECT_LT(sink.bytes.size(), ImageLength(size));
    }
  }
}

TEST(WriteCassetteImage, ReadThatClaimsMoreThanItWasAskedIsAFailure) {
  class Boasting : public ByteSource {
   public:
    std::int64_t Read(std::uint8_t* data, std::size_t size) override {
      ++reads;
      std::fill_n(data, size, 0);
      return static_cast<std::int64_t>(size + 1);
    }
    int reads = 0;
  } source;
  MemorySink sink;
  EXPECT_EQ(Write(sink, source, 1000, File(Name("BOAST   "), 0, 0)), WriteResult::kReadFailed);
  // Believed, the claim would aim the next read past the end of the buffer.
  EXPECT_EQ(source.reads, 1);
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
