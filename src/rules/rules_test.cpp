// SPDX-License-Identifier: MIT
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorcask {
namespace {

using Strings = std::vector<std::string>;

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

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

TEST(ParseNumber, ReadsAllNotations) {
  struct Case {
    std::string text;
    std::int64_t value;
    Address address;
  };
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
    EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(AddressFrom(c.text), c.address) << '"' << c.text << '"';
  }
}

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
  for (const auto& [input, output] : cases) EXPECT_EQ(OutputPathFor(input), output) << input;
}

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
  for (const auto& [path, name] : cases) EXPECT_EQ(AsString(TapeNameFor(path)), name) << path;
}

TEST(PendingImagePath, IsAHiddenNameBesideTheImageNoLongerThanItsName) {
  const std::string long_name(250, 'n');
  // A two-byte character straddling the cut is left out whole.
  const std::string straddling = std::string(238, 'n') + "\xc3\xa9xyzxyzx";
  struct Case {
    std::string directory, file_name, path;
  };
  const Case cases[] = {
      // A short name is cut to the shortest limit that any system has.
      {"", "game.c10", ".game.c.AbC123"},
      {"", "a", ".a.AbC123"},
      {"dir/sub/", "game.c10", "dir/sub/.game.c.AbC123"},
      {"C:\\work\\", "GAME.c10", "C:\\work\\.GAME.c.AbC123"},
      {"", "abcdef.c10", ".abcdef.AbC123"},
      {"", "abcdefghijklmn", ".abcdef.AbC123"},
      {"", "abcdefghijklmnop", ".abcdefgh.AbC123"},
      // Longer names keep the image's length, as far as 255 bytes.
      {"d/", std::string(143, 'n'), "d/." + std::string(135, 'n') + ".AbC123"},
      {"d/", long_name, "d/." + std::string(242, 'n') + ".AbC123"},
      {"d/", std::string(255, 'n'), "d/." + std::string(247, 'n') + ".AbC123"},
      {"d/", straddling, "d/." + std::string(238, 'n') + ".AbC123"},
      {"", std::string(300, '\x80'), "." + std::string(247, '\x80') + ".AbC123"},
  };
  for (const Case& c : cases) {
    std::string path = PendingImagePath(c.directory, c.file_name, "AbC123");
    EXPECT_EQ(path, c.path) << c.file_name;
    std::size_t length = path.size() - c.directory.size();
    EXPECT_LE(length, kMaxFileNameBytes) << c.file_name;
    EXPECT_LE(length, std::max(c.file_name.size(), kMinFileNameLimit)) << c.file_name;
  }
}

}  // namespace
}  // namespace vorcask
