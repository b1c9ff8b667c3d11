// SPDX-License-Identifier: MIT
// The names of temporary files: hidden, beside the image, never longer than
// its name, and new at every attempt. Each system's TemporaryFile takes them.
#ifndef VORCASK_PLATFORM_TEMPORARY_NAME_H_
#define VORCASK_PLATFORM_TEMPORARY_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorcask::platform {

/// Tries attempts before a run gives up on finding a free temporary name.
constexpr int kNameAttempts = 100;

/// The longest file name, in bytes, that every system we run on takes.
constexpr std::size_t kMaxFileNameBytes = 255;
/// The shortest limit on a file name that any system has: POSIX's
/// _POSIX_NAME_MAX.
constexpr std::size_t kMinFileNameLimit = 14;

/// The name of the temporary file an image called `image_name` is written
/// to, beside it: a hidden name that shows what it is, "." + `image_name`
/// + "." + `suffix`. The image's name is cut, at the start of a character,
/// as far as it takes to keep the whole no longer than `image_name` (or
/// than kMinFileNameLimit, when `image_name` is shorter) and within
/// kMaxFileNameBytes: the temporary name then fits wherever the image's
/// name does, on a file system whose names are short (eCryptfs takes 143
/// bytes) as on any other.
std::string TemporaryName(std::string_view image_name, std::string_view suffix);

/// TemporaryName with a random suffix, drawn afresh at every call.
std::string FreshName(std::string_view image_name);

/// A value that differs from run to run and from process to process (random
/// bytes from the system where they cost one call, else its clock and the
/// process number), to seed the temporary names. Each system's.
std::uint64_t NameSeed();

/// What an attempt to take a temporary name gave.
enum class NameTaken {
  kTaken,   ///< the file now has the name
  kInUse,   ///< something else has it: try another
  kFailed,  ///< no name will do
};

/// Calls `take` with fresh names for the image `image_name` until one is
/// taken, none will do, or the attempts run out. On success `*taken`
/// holds the name. Being unlike each other, not secret, is all the names
/// need: the system's refusal to create over an existing file keeps two
/// runs apart.
template <typename Take>
bool TakeFreshName(std::string_view image_name, Take take, std::string* taken) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = FreshName(image_name);
    const NameTaken result = take(name);
    if (result == NameTaken::kTaken) {
      *taken = std::move(name);
      return true;
    }
    if (result == NameTaken::kFailed) return false;
  }
  return false;
}

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_TEMPORARY_NAME_H_
