// SPDX-License-Identifier: MIT
// The temporary names of pending images: hidden, beside the image, no
// longer than its name, and a new one at every call.
#include "platform/temporary_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace vorcask::platform {
namespace {

TEST(TemporaryName, IsAHiddenNameNoLongerThanTheImagesName) {
  const std::string long_name(250, 'n');
  // A two-byte character straddling the cut is left out whole.
  const std::string straddling = std::string(238, 'n') + "\xc3\xa9xyzxyzx";
  const std::pair<std::string, std::string> cases[] = {
      // A short name is cut to the shortest limit that any system has.
      {"game.c10", ".game.c.AbC123"},
      {"a", ".a.AbC123"},
      {"GAME.c10", ".GAME.c.AbC123"},
      {"abcdef.c10", ".abcdef.AbC123"},
      {"abcdefghijklmn", ".abcdef.AbC123"},
      {"abcdefghijklmnop", ".abcdefgh.AbC123"},
      // Longer names keep the image's length, as far as 255 bytes.
      {std::string(143, 'n'), "." + std::string(135, 'n') + ".AbC123"},
      {long_name, "." + std::string(242, 'n') + ".AbC123"},
      {std::string(255, 'n'), "." + std::string(247, 'n') + ".AbC123"},
      {straddling, "." + std::string(238, 'n') + ".AbC123"},
      {std::string(300, '\x80'), "." + std::string(247, '\x80') + ".AbC123"},
  };
  for (const auto& [image_name, expected] : cases) {
    std::string name = TemporaryName(image_name, "AbC123");
    EXPECT_EQ(name, expected) << image_name;
    EXPECT_LE(name.size(), kMaxFileNameBytes) << image_name;
    EXPECT_LE(name.size(), std::max(image_name.size(), kMinFileNameLimit)) << image_name;
  }
}

TEST(TemporaryName, FreshNamesChangeFromCallToCallAndKeepTheirShape) {
  // Six random characters of 36: of 1,000 names, two alike are a chance of
  // 2 in 10,000, and three alike of one in tens of millions; a suffix that
  // did not move with every call would give 1,000 alike.
  std::set<std::string> seen;
  std::string last;
  for (int i = 0; i < 1000; ++i) {
    std::string name = FreshName("game.c10");
    ASSERT_EQ(name.size(), 14u) << name;
    ASSERT_EQ(name.compare(0, 8, ".game.c."), 0) << name;
    ASSERT_TRUE(std::all_of(name.begin() + 8, name.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    })) << name;
    ASSERT_NE(name, last);
    last = name;
    seen.insert(name);
  }
  EXPECT_GE(seen.size(), 999u);
}

}  // namespace
}  // namespace vorcask::platform
