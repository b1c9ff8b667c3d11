// SPDX-License-Identifier: MIT
#include "cassette/disk_binary.h"
#include "support/memory_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vorcask {
namespace {

using testing::Bytes;

// Checks DiskBinaryScanner against a table of byte strings, and DiskBinaryWatch against a source
// held in memory. Segment, Closing and Join build the inputs, Cases pairs them with the expected
// answers, and Expect compares a scanner with one case. The same table is fed whole and in pieces,
// so a wrong answer that depends on the cutting shows up apart from a wrong answer about the
// bytes. The watch tests then check that the reads, and the tape image made from them, stay the
// same.
struct Case {
  const char* what;
  Bytes bytes;
  bool complete;
  std::uint64_t segments;
  Address exec;
};

// A segment of `length` bytes (each 0xFF, so that its data looks like a
// closing record's type) loading at `load`.
Bytes Segment(unsigned length, Address load) {
  // The 0xFF fill covers the header too, so all five header bytes are overwritten below.
  // Segment(300, 0x0E00) gives 305 bytes that start 00 01 2C 0E 00.
  Bytes bytes(kDiskRecordHeader + length, 0xFF);
  bytes[0] = 0x00;
  bytes[1] = static_cast<std::uint8_t>(length >> 8);
  bytes[2] = static_cast<std::uint8_t>(length & 0xFF);
  bytes[3] = static_cast<std::uint8_t>(load >> 8);
  bytes[4] = static_cast<std::uint8_t>(load & 0xFF);
  return bytes;
}

Bytes Closing(Address exec) {
  return {0xFF, 0x00, 0x00, static_cast<std::uint8_t>(exec >> 8),
          static_cast<std::uint8_t>(exec & 0xFF)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Rows that expect no match carry 0 for segments and exec as fillers, which Expect does not
// compare. In the two-segment row the length 300 needs both length bytes, and the exec address
// differs from both load addresses, so it can only come from the closing record.
std::vector<Case> Cases() {
  return {
      {"one segment",
       {0x00, 0x00, 0x02, 0x4C, 0x00, 0x86, 0x39, 0xFF, 0x00, 0x00, 0x4C, 0x00},
       true,
       1,
       0x4C00},
      {"two segments", Join({Segment(3, 0x4000), Segment(300, 0x0E00), Closing(0x0E10)}), true, 2,
       0x0E10},
      {"a segment of 65535 bytes", Join({Segment(0xFFFF, 0), Closing(0xFFFF)}), true, 1, 0xFFFF},
      {"empty input", {}, false, 0, 0},
      {"raw bytes", {0x86, 0x39, 0x7E, 0x4C, 0x00}, false, 0, 0},
      {"a closing record alone", Closing(0x4C00), false, 0, 0},
      {"no closing record", Segment(3, 0x4000), false, 0, 0},
      {"a closing record cut short", Join({Segment(3, 0x4000), {0xFF, 0x00, 0x00, 0x4C}}), false, 0,
       0},
      {"a segment's data cut short", {0x00, 0x00, 0x05, 0x40, 0x00, 0x01, 0x02}, false, 0, 0},
      {"a byte after the closing record", Join({Segment(3, 0x4000), Closing(0x4000), {0x00}}),
       false, 0, 0},
      {"a second closing record", Join({Segment(3, 0x4000), Closing(0x4000), Closing(0x4000)}),
       false, 0, 0},
      {"an empty segment", Join({Segment(3, 0x4000), Segment(0, 0x5000), Closing(0x4000)}), false,
       0, 0},
      {"zeros", Bytes(64, 0x00), false, 0, 0},
      {"a closing record with a length", Join({Segment(3, 0x4000), {0xFF, 0x00, 0x01, 0x40, 0x00}}),
       false, 0, 0},
      {"another record type",
       Join({Segment(3, 0x4000), {0x01, 0x00, 0x01, 0x40, 0x00, 0x00}, Closing(0x4000)}), false, 0,
       0},
  };
}

void Expect(const Case& c, const DiskBinaryScanner& scanner, const std::string& how) {
  EXPECT_EQ(scanner.Complete(), c.complete) << c.what << ", " << how;
  // The count and the exec address mean something only after a match. Asking the scanner as well
  // keeps one wrong answer from Complete() from adding two more failures.
  if (c.complete && scanner.Complete()) {
    EXPECT_EQ(scanner.segments(), c.segments) << c.what << ", " << how;
    EXPECT_EQ(scanner.exec(), c.exec) << c.what << ", " << how;
  }
}

TEST(DiskBinaryScanner, RecognisesExactlyTheWholeChain) {
  for (const Case& c : Cases()) {
    DiskBinaryScanner scanner;
    scanner.Feed(c.bytes.data(), c.bytes.size());
    Expect(c, scanner, "whole");
  }
}

TEST(DiskBinaryScanner, GivesTheSameAnswerWhereverThePiecesAreCut) {
  for (const Case& c : Cases()) {
    // Each cut feeds the whole input again, so the work grows with the square of the size. Only
    // the case of 65545 bytes is left out; the next largest has 318.
    if (c.bytes.size() > 1000) continue;  // every cut of the small cases is enough
    DiskBinaryScanner bytewise;
    // Every five-byte header is spread over five calls here, so the scanner has to keep a partial
    // header between them.
    for (std::uint8_t byte : c.bytes) bytewise.Feed(&byte, 1);
    Expect(c, bytewise, "a byte at a time");
    // Both ends are included: cut 0 makes the first piece empty, and a cut at the full size makes
    // the second one empty.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      DiskBinaryScanner scanner;
      scanner.Feed(c.bytes.data(), cut);
      scanner.Feed(c.bytes.data() + cut, c.bytes.size() - cut);
      Expect(c, scanner, "cut at " + std::to_string(cut));
    }
  }
}

TEST(DiskBinaryScanner, AnEmptyPieceChangesNothing) {
  Bytes bytes = Join({Segment(2, 0x4000), Closing(0x4001)});
  DiskBinaryScanner scanner;
  // Seven bytes are the first segment exactly, 5 of header and 2 of data, so the null piece falls
  // between two records. The last one comes after the match is complete and must not undo it.
  scanner.Feed(bytes.data(), 7);
  scanner.Feed(nullptr, 0);
  scanner.Feed(bytes.data() + 7, bytes.size() - 7);
  scanner.Feed(nullptr, 0);
  EXPECT_TRUE(scanner.Complete());
  EXPECT_EQ(scanner.exec(), 0x4001);
}

using testing::MemorySource;

TEST(DiskBinaryWatch, PassesEveryReadThroughAndSeesWhatItDelivered) {
  const Bytes bytes = Join({Segment(5, 0x4000), Segment(1, 0x4100), Closing(0x4000)});
  for (bool fail_at_end : {false, true}) {
    // A read gives at most 4 of the 21 bytes, fewer than the 5 of a header, so every header
    // reaches the scanner in pieces.
    MemorySource source(bytes, 4, fail_at_end);
    DiskBinaryWatch watch(source);
    Bytes delivered;
    std::uint8_t buffer[16];
    std::int64_t got;
    while ((got = watch.Read(buffer, sizeof buffer)) > 0) {
      EXPECT_LE(got, 4);
      delivered.insert(delivered.end(), buffer, buffer + got);
    }
    // The loop stops on 0 and on -1 alike, so the watch must hand on the source's own last result
    // for the two to be told apart.
    EXPECT_EQ(got, fail_at_end ? -1 : 0);
    EXPECT_EQ(delivered, bytes);
    EXPECT_TRUE(watch.scanner().Complete());
    EXPECT_EQ(watch.scanner().segments(), 2u);
  }
}

TEST(DiskBinaryWatch, TheImageOfAWatchedInputIsTheImageOfTheInput) {
  const Bytes bytes = Join({Segment(600, 0x4000), Closing(0x4000)});
  TapeFile file;
  file.name.fill(' ');
  file.load = 0x4000;
  file.exec = 0x4000;
  struct Sink : ByteSink {
    bool Write(const std::uint8_t* data, std::size_t size) override {
      bytes.insert(bytes.end(), data, data + size);
      return true;
    }
    Bytes bytes;
  };
  Sink plain_sink, watched_sink;
  ImageBuffer buffer(bytes.size());
  ASSERT_TRUE(buffer.ok());
  // Each conversion reads its source to the end, so the second one gets a fresh source with the
  // same bytes and the same limit per read.
  MemorySource plain(bytes, 100, false);
  ASSERT_EQ(WriteCassetteImage(buffer, plain_sink, plain, file), WriteResult::kOk);
  MemorySource inner(bytes, 100, false);
  DiskBinaryWatch watch(inner);
  ASSERT_EQ(WriteCassetteImage(buffer, watched_sink, watch, file), WriteResult::kOk);
  EXPECT_EQ(watched_sink.bytes, plain_sink.bytes);
  EXPECT_TRUE(watch.scanner().Complete());
}

}  // namespace
}  // namespace vorcask
