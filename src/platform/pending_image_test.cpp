// SPDX-License-Identifier: MIT
// The temporary names of pending images: hidden, beside the image, no
// longer than its name, and a new one at every call.
#include "platform/pending_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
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

TEST(SameFile, AnotherVolumeIsTheSameFileOnlyWhenAllElseAgrees) {
  // File indexes are small numbers, met again on every volume (NTFS gives
  // the first files of each the same ones); a file seen through another
  // mount (an overlay) shows another volume and agrees on all the rest.
  const FileIdentity file = {7, 42, 1000, {100, 5}, {200, 6}};
  auto changed = [&](auto change) {
    FileIdentity other = file;
    change(other);
    return other;
  };
  const std::pair<FileIdentity, bool> cases[] = {
      {file, true},
      {changed([](FileIdentity& f) { f.size = 2000; }), true},  // grown, in place
      {changed([](FileIdentity& f) { f.volume = 8; }), true},
      {changed([](FileIdentity& f) {
         f.volume = 8;
         f.size = 999;
       }),
       false},
      {changed([](FileIdentity& f) {
         f.volume = 8;
         f.modified.nanoseconds = 4;
       }),
       false},
      {changed([](FileIdentity& f) {
         f.volume = 8;
         f.changed.seconds = 201;
       }),
       false},
      {changed([](FileIdentity& f) { f.index = 43; }), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SameFile(cases[i].first, file), cases[i].second) << "case " << i;
    EXPECT_EQ(SameFile(file, cases[i].first), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace vorcask::platform
