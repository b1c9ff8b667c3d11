// SPDX-License-Identifier: MIT
// Text on Windows: CharUpperBuffW and CharLowerBuffW for case, the ANSI
// code page for the tape name's bytes, and file names that survive the
// trip between UTF-16 and the 8-bit form used inside the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask {
namespace {

constexpr TextMapping kPlatformText = {platform::UpperCase, platform::LowerCase,
                                       platform::NarrowPerCharacter};

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

// One UTF-16 code unit in the 8-bit form: UTF-8, a surrogate alone taking
// the three bytes of its number.
std::string EightBit(std::uint32_t unit) {
  auto byte = [](std::uint32_t b) { return static_cast<char>(b); };
  if (unit < 0x80) return {byte(unit)};
  if (unit < 0x800) return {byte(0xC0 | (unit >> 6)), byte(0x80 | (unit & 0x3F))};
  return {byte(0xE0 | (unit >> 12)), byte(0x80 | ((unit >> 6) & 0x3F)), byte(0x80 | (unit & 0x3F))};
}

TEST(Win32Text, CaseMappingIsTheSystems) {
  EXPECT_EQ(platform::UpperCase("caf\xc3\xa9 az"), "CAF\xc3\x89 AZ");
  EXPECT_EQ(platform::LowerCase("\xc3\x80"
                                "B.BIN"),
            "\xc3\xa0"
            "b.bin");
  EXPECT_EQ(platform::UpperCase("\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0"),
            "\xd0\x98\xd0\x93\xd0\xa0\xd0\x90");
  // Mapped by length: a zero unit does not end the text.
  EXPECT_EQ(platform::UpperCase(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(platform::LowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Win32Text, UnpairedSurrogatesSurvive) {
  // U+D800 alone: a name Windows allows and UTF-8 cannot spell.
  EXPECT_EQ(platform::UpperCase("\xed\xa0\x80x"), "\xed\xa0\x80X");
  EXPECT_EQ(OutputPathFor("\xed\xa0\x80.BIN", kPlatformText), "\xed\xa0\x80.c10");
}

TEST(Win32Text, TapeNameCountsCodeUnitsAndNarrowsThroughTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "expectations are for code page 1252, not " << GetACP();
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9.bin", "CAF\xc9    "},
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.bin", "????    "},
      // U+1F600 takes two code units, and each becomes one '?'.
      {"a\xf0\x9f\x98\x80"
       "b.bin",
       "A??B    "},
      {"\xed\xa0\x80z", "?Z      "},
      {"x\xe2\x82\xac.bin", "X\x80      "},
      // No look-alikes: U+221A is not a 'v', U+0131 not an 'i', U+221E not an '8'.
      {"\xe2\x88\x9ax.bin", "?X      "},
      {"\xc4\xb1x.bin", "?X      "},
      {"a\xe2\x88\x9e.bin", "A?      "},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(AsString(TapeNameFor(path, kPlatformText)), name) << path;
}

// Whatever the code page: each character on the tape is the exact one-byte
// form of the upper-cased character, or '?'.
TEST(Win32Text, EveryCodeUnitNarrowsToItsOwnByteOrAQuestionMark) {
  RecordProperty("ansi_code_page", std::to_string(GetACP()));
  std::vector<std::string> wrong;
  for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    // These mean something in a path.
    if (unit == '/' || unit == '\\' || unit == '"' || unit == '.' || unit == ' ') continue;
    TapeName name = TapeNameFor(EightBit(unit) + ".bin", kPlatformText);
    wchar_t upper = static_cast<wchar_t>(unit);
    ASSERT_EQ(CharUpperBuffW(&upper, 1), 1u);
    char byte = static_cast<char>(name[0]);
    wchar_t back = 0;
    bool exact =
        byte == '?' || (MultiByteToWideChar(CP_ACP, 0, &byte, 1, &back, 1) == 1 && back == upper);
    bool lower_case = byte >= 'a' && byte <= 'z';
    if (!exact || lower_case || AsString(name).substr(1) != std::string(7, ' ')) {
      char hex[8];
      snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(unit));
      wrong.push_back(hex + (" gives " + AsString(name)));
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " units, the first: " << wrong.front();
}

}  // namespace
}  // namespace vorcask
