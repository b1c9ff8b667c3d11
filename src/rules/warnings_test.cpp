// SPDX-License-Identifier: MIT
#include "rules/warnings.h"

#include <gtest/gtest.h>

#include <string>

namespace vorcask {
namespace {

// Pins the exact wording of every warning by comparing whole strings. The address tests are
// tables: a row gives an argument, the address it is read as and the advice expected, and
// Warning() joins these into the full line. Arguments whose advice is the same in all shells are
// run under each of them, while those whose advice turns on quoting have a column or a loop per
// shell. The last tests cover the size and disk binary warnings and the two formatting helpers
// with literal strings.
const std::string kHex = "hexadecimal is written ";
// Letter for letter what Advice() returns, so rewording a message there means changing it here
// too.
const std::string kWide = "an address has 16 bits: 0 to 65535, or $0000 to $FFFF";
const std::string kNoNumber =
    "it holds no number: write decimal (16384), $hexadecimal ($4000) or %binary (%1010)";

// Nothing ties this list to the enum: a new Shells value has to be added by hand to be covered by
// the loops below.
constexpr Shells kAllShells[] = {Shells::kPosix, Shells::kWindows, Shells::kNone};

// Quoted() is the real function, so a change in its escaping shows on both sides and cancels out
// here; the tests that spell out the whole line catch it instead. `read_as` is a literal, which
// keeps the number reading and HexAddress() under test.
std::string Warning(const std::string& role, const std::string& argument,
                    const std::string& read_as, const std::string& advice) {
  return "vorcask: warning: " + role + " " + Quoted(argument) + " reads as " + read_as + "; " +
         advice;
}

TEST(AddressWarning, NamesTheMistakeWhatItReadsAsAndWhatToWrite) {
  struct Case {
    std::string argument, read_as, advice;
  };
  // The `h` suffix counts as a mistake only when the two readings differ: 4000h is read as decimal
  // 4000, $0FA0, but means $4000. A value too wide is shown by its low 16 bits: 70000 - 65536 =
  // 4464, or $1170, and 65536 - 40000 = 25536, or $63C0, for -40000.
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
      // Decimal digits with a hexadecimal letter among them are no
      // hexadecimal address either, past 16 bits.
      {"10000000A", "$9680", kWide},
      {"0123456", "$E240", kWide},
      // 2^64, which wraps to 0 in the 64 bits a number is read in.
      {"$10000000000000000", "$0000", kWide},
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
  // No row reaches DollarAdvice() or the branch for cmd's quotes, so one expected text serves all
  // shells.
  for (Shells shells : kAllShells) {
    for (const Case& c : cases) {
      EXPECT_EQ(AddressWarning("start address", c.argument, shells),
                Warning("start address", c.argument, c.read_as, c.advice))
          << c.argument;
    }
  }
}

TEST(AddressWarning, HexadecimalWithoutItsDollarGetsTheQuotingOfTheShells) {
  // A POSIX shell takes an unquoted $ and the digit after it for a
  // parameter: $4C00 reaches the program as C00, and $3000 as 000. Fewer
  // than four digits may be what is left, and what is left is not what was
  // meant. cmd passes $4C00 on as it is, and single quotes with it;
  // PowerShell takes $4C00 for a variable. A field of a page takes what is
  // typed, and its advice says nothing of quoting.
  const std::string lost =
      "a shell takes an unquoted $ and the digit after it for a parameter ($4C00 reaches vorcask "
      "as C00): quote the whole address, as in '$4C00', and check it";
  // `meant` brings its sign and '$' along, so the quotes enclose the sign too: '-$1f'.
  auto cmd = [](const std::string& meant) {
    return kHex + meant + ": in cmd as it is, in PowerShell quoted: '" + meant + "'";
  };
  struct Case {
    std::string argument, read_as, posix, windows, none;
  };
  // The length that decides between a suggestion and `lost` counts digits without the sign,
  // leading zeros included: 0c00 has four and is suggested back, C00 has three and is not. The
  // address read comes from the decimal digits in front: 4C00 stops at the C and gives 4, 0800
  // gives 800, or $0320, and -010 gives 65536 - 10, or $FFF6.
  const Case cases[] = {
      {"4C00", "$0004", kHex + "$4C00, and in a shell quoted: '$4C00'", cmd("$4C00"),
       kHex + "$4C00"},
      {"FFFF", "$0000", kHex + "$FFFF, and in a shell quoted: '$FFFF'", cmd("$FFFF"),
       kHex + "$FFFF"},
      {"0c00", "$0000", kHex + "$0c00, and in a shell quoted: '$0c00'", cmd("$0c00"),
       kHex + "$0c00"},
      {"C00", "$0000", lost, cmd("$C00"), kHex + "$C00"},
      {"ff", "$0000", lost, cmd("$ff"), kHex + "$ff"},
      {"a", "$0000", lost, cmd("$a"), kHex + "$a"},
      {"-1f", "$FFFF", lost, cmd("-$1f"), kHex + "-$1f"},
      {" +0abc ", "$0000", kHex + "+$0abc, and in a shell quoted: '+$0abc'", cmd("+$0abc"),
       kHex + "+$0abc"},
      // Decimal with a leading zero: what a shell leaves of $3000, $4000
      // and $1000, or hexadecimal without its '$'.
      {"000", "$0000", lost, cmd("$000"), kHex + "$000"},
      {"00", "$0000", lost, cmd("$00"), kHex + "$00"},
      {"-010", "$FFF6", lost, cmd("-$010"), kHex + "-$010"},
      {"0800", "$0320", kHex + "$0800, and in a shell quoted: '$0800'", cmd("$0800"),
       kHex + "$0800"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressWarning("exec address", c.argument, Shells::kPosix),
              Warning("exec address", c.argument, c.read_as, c.posix))
        << c.argument;
    EXPECT_EQ(AddressWarning("exec address", c.argument, Shells::kWindows),
              Warning("exec address", c.argument, c.read_as, c.windows))
        << c.argument;
    EXPECT_EQ(AddressWarning("exec address", c.argument, Shells::kNone),
              Warning("exec address", c.argument, c.read_as, c.none))
        << c.argument;
  }
}

TEST(AddressWarning, SingleQuotesThatCmdPassedOnSayHowToWriteItThere) {
  // Only cmd passes them on; anywhere else they were typed as they are.
  struct Case {
    std::string argument, windows;
  };
  // The second row has blanks outside the quotes: they are trimmed before the quotes are looked
  // for.
  const Case cases[] = {
      {"'$4C00'", "cmd takes no single quotes: write $4C00, as a $ needs no quoting there"},
      {" '16384' ", "cmd takes no single quotes: write 16384, as a $ needs no quoting there"},
      {"''", "cmd takes no single quotes: write , as a $ needs no quoting there"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressWarning("start address", c.argument, Shells::kWindows),
              Warning("start address", c.argument, "$0000", c.windows))
        << c.argument;
    // Without the cmd branch the leading quote stops the reading before any digit, hence the
    // message for no number.
    for (Shells shells : {Shells::kPosix, Shells::kNone}) {
      EXPECT_EQ(AddressWarning("start address", c.argument, shells),
                Warning("start address", c.argument, "$0000", kNoNumber))
          << c.argument;
    }
  }
  // A lone quote is both the first and the last character. The check for at least two characters
  // keeps it from passing as a pair.
  EXPECT_EQ(AddressWarning("start address", "'", Shells::kWindows),
            Warning("start address", "'", "$0000", kNoNumber));
}

TEST(AddressWarning, NoneForWhatCouldBeMeantAsItReads) {
  for (Shells shells : kAllShells) {
    // Several of these sit just inside a rule. 9h means 9 in either base, whereas 10h would not;
    // 0x has no digits after its prefix; 12abc is all hexadecimal digits, but $12ABC passes 16
    // bits, so it is left as decimal 12. -32768 and 65535 are the last values in range on each
    // side.
    for (const char* argument :
         {"16384", "$4000",  "$4c00",  "$FFFF",   "%1010",  "%1111111111111111",
          "-1",    "-$8000", "-32768", "+$10",    "0",      "-0",
          "+0",    "65535",  " \t$7f", "$0x4000", "$4000h", "0h",
          "9h",    "-5h",    "0x",     "12abc",   "4000.",  "%102",
          "10000", "10",     "$000",   "%0010",   "0.5"}) {
      EXPECT_EQ(AddressWarning("exec address", argument, shells), "") << argument;
    }
  }
}

TEST(AddressWarning, ShowsTheArgumentOnOneLine) {
  // Written out in full rather than through Warning(), so that the escaped newline is checked
  // independently of Quoted().
  EXPECT_EQ(AddressWarning("exec address", "START\n", Shells::kPosix),
            "vorcask: warning: exec address \"START\\x0A\" reads as $0000; " + kNoNumber);
}

TEST(PastTopWarning, SaysByHowManyBytesTheProgramRunsPastFFFF) {
  struct Case {
    Address load;
    std::uint64_t size;
    std::string warning;  // after the input's name
  };
  // The room is $10000 less the load address, and filling it exactly gives no warning: $4C00
  // leaves 46080 bytes ($B400), so 70000 run 23920 past. The 2^40 row needs sizes and differences
  // kept in 64 bits.
  const Case cases[] = {
      {0xFFF8, 8, ""},
      {0xFFF8, 9, "its 9 bytes, loaded at $FFF8, run 1 byte past $FFFF"},
      {0xFFF8, 18, "its 18 bytes, loaded at $FFF8, run 10 bytes past $FFFF"},
      {0xFFFF, 1, ""},
      {0xFFFF, 2, "its 2 bytes, loaded at $FFFF, run 1 byte past $FFFF"},
      {0x4C00, 70000, "its 70000 bytes, loaded at $4C00, run 23920 bytes past $FFFF"},
      {0x4C00, 0xB400, ""},
      {0, 65536, ""},
      {0, 65537, "its 65537 bytes, loaded at $0000, run 1 byte past $FFFF"},
      {0, 0, ""},
      {0x4C00, std::uint64_t{1} << 40,
       "its 1099511627776 bytes, loaded at $4C00, run 1099511581696 bytes past $FFFF"},
  };
  for (const Case& c : cases) {
    // The newline in the name shows that the path is escaped too, keeping the warning on one line.
    EXPECT_EQ(
        PastTopWarning("dir/game\n.bin", c.load, c.size),
        c.warning.empty()
            ? ""
            : "vorcask: warning: \"dir/game\\x0A.bin\" does not fit below $10000: " + c.warning)
        << HexAddress(c.load) << " " << c.size;
  }
}

TEST(Quoted, WritesControlCharactersAsEscapes) {
  EXPECT_EQ(Quoted(""), "\"\"");
  EXPECT_EQ(Quoted("game.bin"), "\"game.bin\"");
  EXPECT_EQ(Quoted("a\tb\nc\x7f\x01"), "\"a\\tb\\x0Ac\\x7F\\x01\"");
  // Bytes from 0x80 up pass through unchanged, which relies on Quoted() comparing them as
  // unsigned: as negative chars they would fall below 0x20 and be escaped. Inner double quotes are
  // not escaped.
  EXPECT_EQ(Quoted("caf\xc3\xa9 \"x\""), "\"caf\xc3\xa9 \"x\"\"");
}

TEST(HexAddress, IsFourUpperCaseDigits) {
  // Zero still gives four digits, since the loop always emits one per nibble.
  EXPECT_EQ(HexAddress(0), "$0000");
  EXPECT_EQ(HexAddress(0x4C00), "$4C00");
  EXPECT_EQ(HexAddress(0xabcd), "$ABCD");
  EXPECT_EQ(HexAddress(0xFFFF), "$FFFF");
}

TEST(DiskBinaryWarning, CountsTheSegmentsAndGivesTheExecAddress) {
  // One segment takes the singular; the second case checks the plural, an escaped path and an exec
  // address padded with a zero.
  EXPECT_EQ(DiskBinaryWarning("game.bin", 1, 0x4C00),
            "vorcask: warning: \"game.bin\" is a disk binary (1 segment, exec $4C00): its headers "
            "go onto the tape as data; assemble to a raw binary instead");
  EXPECT_EQ(DiskBinaryWarning("dir/two\n.bin", 2, 0x0E10),
            "vorcask: warning: \"dir/two\\x0A.bin\" is a disk binary (2 segments, exec $0E10): its "
            "headers go onto the tape as data; assemble to a raw binary instead");
}

}  // namespace
}  // namespace vorcask
