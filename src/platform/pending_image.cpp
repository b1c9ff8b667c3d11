// SPDX-License-Identifier: MIT
// The parts of a pending image that are the same on every platform.
#include "platform/pending_image.h"

#include "rules/rules.h"

namespace vorcask::platform {
namespace {

constexpr std::size_t kSuffixLength = 6;

// splitmix64: a new state each call, and every bit of it moves every bit
// of the value.
std::uint64_t NextRandom() {
  // Seeded on first use, without the thread-safe guard of a local static,
  // which costs a system call: the program has one thread.
  static std::uint64_t state = 0;
  static bool seeded = false;
  if (!seeded) {
    state = NameSeed();
    seeded = true;
  }
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.volume == b.volume && a.index == b.index) return true;
  return a.index == b.index && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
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
  return PendingImagePath("", image_name, suffix);
}

PendingImage::~PendingImage() {
  if (state == State::kOpen) AbandonImage(this);
}

}  // namespace vorcask::platform
