// SPDX-License-Identifier: MIT
// The UTF-8 text rules: ASCII case mapping, and one byte per character for
// the tape name, with every byte that starts no character counted alone.
#include "rules/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorcask {
namespace {

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

TEST(Utf8Text, CaseMappingTouchesAsciiLettersOnly) {
  EXPECT_EQ(AsciiUpperCase("az AZ 09 `{ \xc3\xa9\xff"), "AZ AZ 09 `{ \xc3\xa9\xff");
  EXPECT_EQ(AsciiLowerCase("AZ az @[ \xc3\x89"), "az az @[ \xc3\x89");
}

TEST(Utf8Text, TapeNameCountsUtf8CharactersAndInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      // Cyrillic "igra": four two-byte characters.
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.bin", "????    "},
      {"caf\xc3\xa9.bin", "CAF?    "},
      // A three-byte and a four-byte character count once each.
      {"a\xe2\x82\xac"
       "b\xf0\x9f\x98\x80"
       "c.bin",
       "A?B?C   "},
      // Bytes that are not UTF-8 count one each: a lone continuation byte,
      // a truncated sequence, one whose third byte is no continuation, an
      // overlong form, an encoded surrogate, a value past U+10FFFF.
      {"\x80x.bin", "?X      "},
      {"a\xe2\x82.bin", "A??     "},
      {"x\xe2\x82zy.bin", "X??ZY   "},
      {"\xc0\xafz", "??Z     "},
      {"\xe0\x80\x80", "???     "},
      {"\xf0\x8f\xbf\xbf", "????    "},
      {"\xed\xa0\x80q", "???Q    "},
      {"\xf4\x90\x80\x80", "????    "},
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0xyz", "????????"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(AsString(TapeNameFor(path, kUtf8Text)), name) << path;
  }
}

TEST(Utf8Text, BinTestLowerCasesAsciiOnly) {
  EXPECT_EQ(OutputPathFor("x.B\xc4\xb0N", kUtf8Text), "x.B\xc4\xb0N.c10");
  EXPECT_EQ(OutputPathFor("\xff.BIN", kUtf8Text), "\xff.c10");
}

}  // namespace
}  // namespace vorcask
