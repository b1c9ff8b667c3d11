// SPDX-License-Identifier: MIT
// What posix.cpp and win32.cpp share in making a pending image, and the
// few system calls that pending_image.cpp asks each of them for. The
// platform files hold the mechanics of one system; the steps that are the
// same everywhere are written once, here and in pending_image.cpp.
#ifndef VORCASK_PLATFORM_PENDING_IMAGE_H_
#define VORCASK_PLATFORM_PENDING_IMAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorcask::platform {

/// Tries attempts before a run gives up on finding a free temporary name.
constexpr int kNameAttempts = 100;

/// The folder part of `path` (with its last separator; empty for a bare
/// name) and the name after it, as the platform reads paths.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts SplitPath(std::string_view path);

/// A value that differs from run to run and from process to process (random
/// bytes from the system where they cost one call, else its clock and the
/// process number), to seed the temporary names.
std::uint64_t NameSeed();

/// What an attempt to take a temporary name gave.
enum class NameTaken {
  kTaken,   ///< the file now has the name
  kInUse,   ///< something else has it: try another
  kFailed,  ///< no name will do
};

/// Calls `take` with fresh hidden names for a temporary file beside the
/// image `image_name`, until one is taken, none will do, or the attempts
/// run out. On success `*taken` holds the name. Names never repeat within a
/// process; being unlike each other, not secret, is all they need: the
/// system's refusal to create over an existing file keeps two runs apart.
template <typename Take>
bool TakeFreshName(std::string_view image_name, Take take, std::string* taken);

/// A hidden name for a temporary file beside the image `image_name`: the
/// image's name between a dot and a random suffix, cut to fit wherever the
/// image's name fits. Never the same twice in a process.
std::string FreshName(std::string_view image_name);

template <typename Take>
bool TakeFreshName(std::string_view image_name, Take take, std::string* taken) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = FreshName(image_name);
    NameTaken result = take(name);
    if (result == NameTaken::kTaken) {
      *taken = std::move(name);
      return true;
    }
    if (result == NameTaken::kFailed) return false;
  }
  return false;
}

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PENDING_IMAGE_H_
