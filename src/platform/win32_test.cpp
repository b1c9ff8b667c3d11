// SPDX-License-Identifier: MIT
// The Win32 text rules: CharUpperW and CharLowerW for case, the ANSI code
// page for the tape name's bytes, and file names that survive the trip
// between UTF-16 and the 8-bit form used inside the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask {
namespace {

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

TEST(Win32Text, CaseMappingIsTheSystems) {
  EXPECT_EQ(platform::UpperCase("caf\xc3\xa9 az"), "CAF\xc3\x89 AZ");
  EXPECT_EQ(platform::LowerCase("\xc3\x80"
                                "B.BIN"),
            "\xc3\xa0"
            "b.bin");
  EXPECT_EQ(platform::UpperCase("\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0"),
            "\xd0\x98\xd0\x93\xd0\xa0\xd0\x90");
}

TEST(Win32Text, UnpairedSurrogatesSurvive) {
  // U+D800 alone: a name Windows allows and UTF-8 cannot spell.
  EXPECT_EQ(platform::UpperCase("\xed\xa0\x80x"), "\xed\xa0\x80X");
  EXPECT_EQ(OutputPathFor("\xed\xa0\x80.BIN"), "\xed\xa0\x80.c10");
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
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(AsString(TapeNameFor(path)), name) << path;
}

}  // namespace
}  // namespace vorcask
