// SPDX-License-Identifier: MIT
#include "platform/temporary_name.h"

#include <algorithm>

#include "rules/text.h"

namespace vorcask::platform {
namespace {

constexpr std::size_t kSuffixLength = 6;

// splitmix64: a new state each call, and every bit of it moves every bit
// of the value.
std::uint64_t NextRandom() {
  static std::uint64_t state = NameSeed();
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

std::string TemporaryName(std::string_view image_name, std::string_view suffix) {
  std::size_t limit = std::min(kMaxFileNameBytes, std::max(image_name.size(), kMinFileNameLimit));
  std::size_t room = limit - std::min(limit, suffix.size() + 2);
  if (image_name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && !StartsCharacter(image_name[cut])) --cut;
    // Bytes that start no character at all are cut where they must be.
    image_name = image_name.substr(0, cut > 0 ? cut : room);
  }
  std::string name = ".";
  name += image_name;
  name += '.';
  name += suffix;
  return name;
}

std::string FreshName(std::string_view image_name) {
  // Lower case only: on Windows, names that differ in case alone are one.
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t x = NextRandom();
  std::string suffix(kSuffixLength, '0');
  for (char& c : suffix) {
    c = kAlphabet[x % (sizeof kAlphabet - 1)];
    x /= sizeof kAlphabet - 1;
  }
  return TemporaryName(image_name, suffix);
}

}  // namespace vorcask::platform
