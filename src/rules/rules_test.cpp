// SPDX-License-Identifier: MIT
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorcask {
namespace {

using Strings = std::vector<std::string>;

// Copies the whole range, padding included, so an expected tape name has to spell out its trailing
// spaces.
std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

// The rules with a platform that maps ASCII letters alone, and narrows
// every other byte to '?'.
std::string MapAscii(std::string_view text, char from, char to) {
  // Works on a copy, as a string_view gives no right to change the caller's bytes.
  std::string mapped(text);
  for (char& c : mapped) {
    // With from 'a' and to 'A', 'g' becomes 103 - 97 + 65 = 71, which is 'G'. A byte from 0x80 up
    // lies outside the range whether char is signed (below `from`) or unsigned (past the last
    // letter), so UTF-8 sequences come through unchanged.
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return mapped;
}
// The members are filled by position: to upper case, to lower case, to narrow bytes. The first two
// lambdas have the same signature, so the compiler would not notice if they changed places.
constexpr TextMapping kAscii = {
    [](std::string_view text) { return MapAscii(text, 'a', 'A'); },
    [](std::string_view text) { return MapAscii(text, 'A', 'a'); },
    [](std::string_view text) {
      std::string bytes(text);
      // Without the cast, a signed char holding 0xD0 would be negative and pass as ASCII. The
      // replacement goes byte by byte, so a two-byte UTF-8 letter gives two question marks.
      for (char& c : bytes) c = static_cast<unsigned char>(c) < 0x80 ? c : '?';
      return bytes;
    },
};

// A quote opens a quoted element only where an element begins; inside a bare one it is an ordinary
// character. The closing quote ends the element even with no space after it, so "a"b gives two.
// Backslashes escape nothing, and tabs separate nothing.
TEST(SplitCommandLine, FollowsTheQuoteAndSpaceRules) {
  struct Case {
    std::string line;
    Strings elements;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"vorcask game.bin $4000 $4010", {"vorcask", "game.bin", "$4000", "$4010"}},
      {"  vorcask   a  ", {"vorcask", "a"}},
      {"p \"a b\" c d", {"p", "a b", "c", "d"}},
      {"\"C:\\Program Files\\vorcask.exe\" x", {"C:\\Program Files\\vorcask.exe", "x"}},
      {"p \"a\"b", {"p", "a", "b"}},
      {"p \"x.bin\"1 2", {"p", "x.bin", "1", "2"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \"\"", {"p", ""}},
      {"p \"unclosed arg", {"p", "unclosed arg"}},
      {"p a\"b c\"d", {"p", "a\"b", "c\"d"}},
      {"p a\tb\tc", {"p", "a\tb\tc"}},
      {"p \ta", {"p", "\ta"}},
      {"p\t a", {"p\t", "a"}},
      {"p a\\\"b", {"p", "a\\\"b"}},
      {"p \"a\\\" b", {"p", "a\\", "b"}},
      {"p \"\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0.bin\" 1",
       {"p", "\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0.bin", "1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.elements) << c.line;
}

// Blanks, one sign and one base prefix may come before the digits, and reading stops at the first
// character that is no digit of that base: %102 gives binary 10, which is 2. Without a digit the
// value is 0.
TEST(ParseNumber, ReadsAllNotations) {
  struct Case {
    std::string text;
    std::int64_t value;
    Address address;
  };
  // Values wrap at 64 bits, and the address is the low 16 bits of the result. So -%11 is -3, or
  // 65536 - 3 = 65533 as an address, and 18446744073709551617, which is 2^64 + 1, gives 1.
  const Case cases[] = {
      {"16384", 16384, 16384},
      {"$4000", 0x4000, 0x4000},
      {"$ff", 255, 255},
      {"$FF", 255, 255},
      {"$aBcD", 0xABCD, 0xABCD},
      {"%1111", 15, 15},
      {"%102", 2, 2},
      {"+$10", 16, 16},
      {"-1", -1, 65535},
      {"-$8000", -0x8000, 0x8000},
      {"65536", 65536, 0},
      {"65535", 65535, 65535},
      {"12abc", 12, 12},
      {"0x4000", 0, 0},
      {"\t  $7f", 127, 127},
      {" -%11", -3, 65533},
      {"$", 0, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"- 5", 0, 0},
      {"+-5", 0, 0},
      {"$-5", 0, 0},
      {"5 6", 5, 5},
      {"1e3", 1, 1},
      {"1_000", 1, 1},
      {"\n5", 0, 0},
      {"$g", 0, 0},
      {"9223372036854775807", INT64_MAX, 0xFFFF},
      {"9223372036854775808", INT64_MIN, 0},
      {"18446744073709551617", 1, 1},
      {"$10000000000004000", 0x4000, 0x4000},
      {"-9223372036854775808", INT64_MIN, 0},
  };
  for (const Case& c : cases) {
    // The quotes in the message keep blanks and the empty text visible when a case fails.
    EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(AddressFrom(c.text), c.address) << '"' << c.text << '"';
  }
}

// The ending is replaced once and only at the very end, so game.bin.bin keeps its first .bin, and
// a trailing space is enough to make the new ending an addition.
TEST(OutputPathFor, ReplacesBinInAnyCaseOrAppends) {
  const std::pair<std::string, std::string> cases[] = {
      {"game.bin", "game.c10"},
      {"C:\\work\\GAME.BIN", "C:\\work\\GAME.c10"},
      {"game.Bin", "game.c10"},
      {"game.dat", "game.dat.c10"},
      {"game", "game.c10"},
      {"game.bin.bin", "game.bin.c10"},
      {".bin", ".c10"},
      {"bin", "bin.c10"},
      {"", ".c10"},
      {"game.c10", "game.c10.c10"},
      {"game.bin ", "game.bin .c10"},
      {"dir.bin/game", "dir.bin/game.c10"},
      {"C:game.bin", "C:game.c10"},
      {"../up/x.BiN", "../up/x.c10"},
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.bin", "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.c10"},
      {"x.b\xc3\xafn", "x.b\xc3\xafn.c10"},
  };
  for (const auto& [input, output] : cases)
    EXPECT_EQ(OutputPathFor(input, kAscii), output) << input;
}

// Both slashes separate parts, but a colon does not. An extension needs a character before its
// dot, at least one after it, and no space after it; otherwise the dot stays in the name. A quote
// that opens the path is skipped, and the next one ends the file part.
TEST(FilePartWithoutExtension, TakesTheLastPartAndDropsOneExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\dir\\game.bin", "game"},
      {"dir/sub\\x.y", "x"},
      {"game.tar.gz", "game.tar"},
      {"my game.bin", "my game"},
      {"my.game b", "my.game b"},
      {"name.", "name."},
      {".profile", ".profile"},
      {"game", "game"},
      {"", ""},
      {"dir/", ""},
      {"dir.x/game", "game"},
      {"\"quoted.bin\"", "quoted"},
      {"\"dir\\quoted.bin\" tail", "quoted"},
      {"a\"b.bin", "a"},
      {"dir/\"x.bin", ""},
      {"..", ".."},
      {"a.b c.d", "a.b c"},
      {"C:game.bin", "C:game"},
  };
  for (const auto& [path, part] : cases) EXPECT_EQ(FilePartWithoutExtension(path), part) << path;
}

// The file part is cut or padded to eight bytes after its extension has gone. The punctuation case
// holds the neighbours of both letter ranges, such as '@' and '[' around A to Z, which a range
// check that is off by one would change.
TEST(TapeNameFor, IsEightUpperCaseBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\dir\\game.bin", "GAME    "},
      {"hello_world.bin", "HELLO_WO"},
      {"x", "X       "},
      {"my game.bin", "MY GAME "},
      {".bin", ".BIN    "},
      {"game.dat", "GAME    "},
      {"C:game.bin", "C:GAME  "},
      {"", "        "},
      {"dir/", "        "},
      {"abcdefgh.bin", "ABCDEFGH"},
      {"abcdefghi", "ABCDEFGH"},
      {"MiXeD09.bin", "MIXED09 "},
      {"a{|}~`@[.bin", "A{|}~`@["},
      // A space after the last dot: no extension.
      {"v1.2 final", "V1.2 FIN"},
      // A quote ends the file part; a leading one is skipped.
      {"a\"b.bin", "A       "},
      {"\"q.bin", "Q       "},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(AsString(TapeNameFor(path, kAscii)), name) << path;
}

}  // namespace
}  // namespace vorcask
