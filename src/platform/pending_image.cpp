// SPDX-License-Identifier: MIT
// The states and steps of a pending image that are the same on every
// system (see the top of platform.h for the states, and pending_image.h
// for the steps each system takes its own way).
#include "platform/pending_image.h"

#include <algorithm>
#include <cassert>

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

bool Refuse(Cause cause, Failure* why) {
  *why = {cause};
  return false;
}

}  // namespace

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.volume == b.volume && a.index == b.index) return true;
  return a.index == b.index && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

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

PendingImage::PendingImage() = default;

PendingImage::~PendingImage() {
  if (state == State::kOpen) AbandonImage(this);
}

bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image,
                        Failure* why) {
  assert(image->state == PendingImage::State::kNone);
  image->name = SplitPath(path).name;
  if (image->name.empty()) return Refuse(Cause::kNoFileName, why);
  image->folder = input.folder;
  NameFacts facts;
  if (!LookAtImageName(input, image, &facts, why)) return false;
  if (Cause refusal = RefusalFor(facts); refusal != Cause::kNone) return Refuse(refusal, why);
  if (!MakeTemporaryFile(image, facts, why)) {
    // Made, but neither kept nor removed: it stays under its temporary name.
    if (!image->temporary_name.empty()) image->state = PendingImage::State::kAbandoned;
    return false;
  }
  image->state = PendingImage::State::kOpen;
  if (!PassOn(image, why)) {
    AbandonImage(image);
    return false;
  }
  return true;
}

CommitResult CommitImage(PendingImage* image, Failure* why) {
  assert(image->state == PendingImage::State::kOpen);
  CommitResult result = CommitResult::kCommitted;
  if (!EndWriting(image, why)) {
    result = CommitResult::kWriteFailed;
  } else if (!PutInPlace(image, why)) {
    result = CommitResult::kReplaceFailed;
  }
  if (result != CommitResult::kCommitted) {
    AbandonImage(image);
    return result;
  }
  image->state = PendingImage::State::kCommitted;
  return Release(image, why) ? CommitResult::kCommitted : CommitResult::kWriteFailed;
}

void AbandonImage(PendingImage* image) {
  assert(image->state == PendingImage::State::kOpen);
  RemoveTemporaryFile(image);
  image->state = PendingImage::State::kAbandoned;
}

}  // namespace vorcask::platform
