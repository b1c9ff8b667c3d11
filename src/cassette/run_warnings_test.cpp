// SPDX-License-Identifier: MIT
#include "cassette/run_warnings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorcask {
namespace {

using Lines = std::vector<std::string>;

// Checks which warnings come out, in what order, and that nothing is listed when there is nothing
// to warn about. The expected lines are built with the same rules functions the code calls, so
// these tests pin selection and order, not wording.
TEST(AddressWarnings, StartAddressFirstAndNoneForAnAddressMeantAsItReads) {
  struct Case {
    const char *start, *exec;
    Lines expected;
  };
  const Case cases[] = {
      {"$4C00", "19456", {}},
      {"0x4000",
       "65536",
       {AddressWarning("start address", "0x4000", Shells::kNone),
        AddressWarning("exec address", "65536", Shells::kNone)}},
      {"$4C00", "4C00", {AddressWarning("exec address", "4C00", Shells::kNone)}},
      {"4C00", "$4C00", {AddressWarning("start address", "4C00", Shells::kNone)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressWarnings(c.start, c.exec, Shells::kNone), c.expected)
        << c.start << " " << c.exec;
  }
  // Only the advice on quoting depends on the shells.
  EXPECT_EQ(AddressWarnings("4C00", "4C00", Shells::kPosix),
            (Lines{AddressWarning("start address", "4C00", Shells::kPosix),
                   AddressWarning("exec address", "4C00", Shells::kPosix)}));
}

TEST(InputWarnings, APastTopProgramFirstThenADiskBinary) {
  // A disk binary of one 2-byte segment: 12 bytes.
  const std::uint8_t disk_binary[] = {0x00, 0x00, 0x02, 0x4C, 0x00, 0x86,
                                      0x39, 0xFF, 0x00, 0x00, 0x4C, 0x00};
  const std::uint8_t raw[] = {0x86, 0x39, 0x7E, 0x4C, 0x00};
  struct Case {
    const std::uint8_t* bytes;
    std::uint64_t size;
    Address load;
    Lines expected;
  };
  // Five bytes at 0xFFFC put the last one at 0x10000, one past the top. In the last row both
  // warnings apply, and the exec address expected is the closing record's 0x4C00, not the load
  // address 0xFFF8.
  const Case cases[] = {
      {raw, sizeof raw, 0x4C00, {}},
      {raw, sizeof raw, 0xFFFC, {PastTopWarning("a.bin", 0xFFFC, sizeof raw)}},
      {disk_binary, sizeof disk_binary, 0x4C00, {DiskBinaryWarning("a.bin", 1, 0x4C00)}},
      {disk_binary,
       sizeof disk_binary,
       0xFFF8,
       {PastTopWarning("a.bin", 0xFFF8, sizeof disk_binary),
        DiskBinaryWarning("a.bin", 1, 0x4C00)}},
  };
  for (const Case& c : cases) {
    // A scanner carries its state from one Feed to the next, so each case needs a new one.
    DiskBinaryScanner disk;
    disk.Feed(c.bytes, static_cast<std::size_t>(c.size));
    EXPECT_EQ(InputWarnings("a.bin", c.load, c.size, disk), c.expected) << c.load;
  }
}

}  // namespace
}  // namespace vorcask
