// SPDX-License-Identifier: MIT
#include "rules/warnings.h"

#include <gtest/gtest.h>

#include <string>

namespace vorcask {
namespace {

const std::string kHex = "hexadecimal is written ";
const std::string kWide = "an address has 16 bits: 0 to 65535, or $0000 to $FFFF";
const std::string kNoNumber =
    "it holds no number: write decimal (16384), $hexadecimal ($4000) or %binary (%1010)";

TEST(AddressWarning, NamesTheMistakeWhatItReadsAsAndWhatToWrite) {
  struct Case {
    std::string argument, read_as, advice;
  };
  const Case cases[] = {
      // Another language's notation.
      {"0x4000", "$0000", kHex + "$4000"},
      {"0X4c00", "$0000", kHex + "$4c00"},
      {"-0x10", "$0000", kHex + "-$10"},
      {" 0x4000\t", "$0000", kHex + "$4000"},
      {"0x12345", "$0000", kHex + "$12345"},
      {"&H4C00", "$0000", kHex + "$4C00"},
      {"&hff", "$0000", kHex + "$ff"},
      {"0b1010", "$0000", "binary is written %1010"},
      {"0B1", "$0000", "binary is written %1"},
      {"4000h", "$0FA0", kHex + "$4000"},
      {"0C000H", "$0000", kHex + "$0C000"},
      {"10h", "$000A", kHex + "$10"},
      {"+ffh", "$0000", kHex + "+$ff"},
      // Hexadecimal digits without their '$'; C00 is what a shell leaves
      // of $4C00.
      {"4C00", "$0004", kHex + "$4C00, and in a shell quoted: '$4C00'"},
      {"C00", "$0000", kHex + "$C00, and in a shell quoted: '$C00'"},
      {"ff", "$0000", kHex + "$ff, and in a shell quoted: '$ff'"},
      {"abc", "$0000", kHex + "$abc, and in a shell quoted: '$abc'"},
      {"-1f", "$FFFF", kHex + "-$1f, and in a shell quoted: '-$1f'"},
      // Past 16 bits.
      {"65536", "$0000", kWide},
      {"$10000", "$0000", kWide},
      {"%10000000000000000", "$0000", kWide},
      {"70000", "$1170", kWide},
      {"-40000", "$63C0", kWide},
      {"-32769", "$7FFF", kWide},
      {"99999999999999999999999", "$FFFF", kWide},
      {"65536xyz", "$0000", kWide},
      {"$12abc", "$2ABC", kWide},
      // No number at all.
      {"", "$0000", kNoNumber},
      {"  ", "$0000", kNoNumber},
      {"$", "$0000", kNoNumber},
      {"%", "$0000", kNoNumber},
      {"-", "$0000", kNoNumber},
      {"START", "$0000", kNoNumber},
      {"#$4000", "$0000", kNoNumber},
      {"$G000", "$0000", kNoNumber},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressWarning("start address", c.argument), "vorcask: warning: start address " +
                                                               Quoted(c.argument) + " reads as " +
                                                               c.read_as + "; " + c.advice)
        << c.argument;
  }
}

TEST(AddressWarning, NoneForWhatCouldBeMeantAsItReads) {
  for (const char* argument :
       {"16384", "$4000",  "$4c00",  "$FFFF",   "%1010",  "%1111111111111111",
        "-1",    "-$8000", "-32768", "+$10",    "0",      "000",
        "010",   "65535",  " \t$7f", "$0x4000", "$4000h", "0h",
        "9h",    "0x",     "12abc",  "4000.",   "%102"}) {
    EXPECT_EQ(AddressWarning("exec address", argument), "") << argument;
  }
}

TEST(AddressWarning, ShowsTheArgumentOnOneLine) {
  EXPECT_EQ(AddressWarning("exec address", "START\n"),
            "vorcask: warning: exec address \"START\\x0A\" reads as $0000; " + kNoNumber);
}

TEST(Quoted, WritesControlCharactersAsEscapes) {
  EXPECT_EQ(Quoted(""), "\"\"");
  EXPECT_EQ(Quoted("game.bin"), "\"game.bin\"");
  EXPECT_EQ(Quoted("a\tb\nc\x7f\x01"), "\"a\\tb\\x0Ac\\x7F\\x01\"");
  EXPECT_EQ(Quoted("caf\xc3\xa9 \"x\""), "\"caf\xc3\xa9 \"x\"\"");
}

TEST(HexAddress, IsFourUpperCaseDigits) {
  EXPECT_EQ(HexAddress(0), "$0000");
  EXPECT_EQ(HexAddress(0x4C00), "$4C00");
  EXPECT_EQ(HexAddress(0xabcd), "$ABCD");
  EXPECT_EQ(HexAddress(0xFFFF), "$FFFF");
}

TEST(DiskBinaryWarning, CountsTheSegmentsAndGivesTheExecAddress) {
  EXPECT_EQ(DiskBinaryWarning("game.bin", 1, 0x4C00),
            "vorcask: warning: \"game.bin\" is a disk binary (1 segment, exec $4C00): its headers "
            "go onto the tape as data; assemble to a raw binary instead");
  EXPECT_EQ(DiskBinaryWarning("dir/two\n.bin", 2, 0x0E10),
            "vorcask: warning: \"dir/two\\x0A.bin\" is a disk binary (2 segments, exec $0E10): its "
            "headers go onto the tape as data; assemble to a raw binary instead");
}

}  // namespace
}  // namespace vorcask
