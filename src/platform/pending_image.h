// SPDX-License-Identifier: MIT
// The making and committing of a pending image, in the steps that every
// system takes: pending_image.cpp holds the states, the order of the
// steps, the decisions (replace_policy.h) and the temporary names, and
// calls the steps below, which each system (posix.cpp, win32.cpp) carries
// out in its own system calls. A step names the state its image is in.
#ifndef VORCASK_PLATFORM_PENDING_IMAGE_H_
#define VORCASK_PLATFORM_PENDING_IMAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/replace_policy.h"

namespace vorcask::platform {

/// Tries attempts before a run gives up on finding a free temporary name.
constexpr int kNameAttempts = 100;

/// The longest file name, in bytes, that every system we run on takes.
constexpr std::size_t kMaxFileNameBytes = 255;
/// The shortest limit on a file name that any system has: POSIX's
/// _POSIX_NAME_MAX.
constexpr std::size_t kMinFileNameLimit = 14;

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

/// The name of the temporary file an image called `image_name` is written
/// to, beside it: a hidden name that shows what it is, "." + `image_name`
/// + "." + `suffix`. The image's name is cut, at the start of a character,
/// as far as it takes to keep the whole no longer than `image_name` (or
/// than kMinFileNameLimit, when `image_name` is shorter) and within
/// kMaxFileNameBytes: the temporary name then fits wherever the image's
/// name does, on a file system whose names are short (eCryptfs takes 143
/// bytes) as on any other.
std::string TemporaryName(std::string_view image_name, std::string_view suffix);

/// What an attempt to take a temporary name gave.
enum class NameTaken {
  kTaken,   ///< the file now has the name
  kInUse,   ///< something else has it: try another
  kFailed,  ///< no name will do
};

/// Calls `take` with fresh temporary names (TemporaryName with a random
/// suffix, drawn afresh at every call) for the image `image_name`,
/// until one is taken, none will do, or the attempts run out. On success
/// `*taken` holds the name. Being unlike each other, not secret, is all
/// the names need: the system's refusal to create over an existing file
/// keeps two runs apart.
template <typename Take>
bool TakeFreshName(std::string_view image_name, Take take, std::string* taken);

// --- the steps each system takes its own way --------------------------------

/// kNone. Looks at what is at `image->name` in `image->folder` now, and
/// tells in `facts` what RefusalFor decides on; keeps in `image->native`
/// what would pass on from an old image there. False, with *why, when the
/// name cannot be looked at.
bool LookAtImageName(const InputFile& input, PendingImage* image, NameFacts* facts, Failure* why);

/// kNone, the name not refused. Makes the temporary file in
/// `image->folder`, open for writing as `image->file`: unnamed where the
/// system can, else under a fresh temporary name. False, with *why, when
/// it cannot; what was made is then removed, or, where the system would
/// not, left under `image->temporary_name`.
bool MakeTemporaryFile(PendingImage* image, const NameFacts& facts, Failure* why);

/// kOpen. Gives the temporary file what passes on from the old image.
/// False, with *why, when it would then be open to more users than the
/// old image was.
bool PassOn(PendingImage* image, Failure* why);

/// kOpen, the whole image written. The last of the writing: false, with
/// *why, when the system reports a failed write. The image's name is not
/// touched.
bool EndWriting(PendingImage* image, Failure* why);

/// kOpen, the writing ended. Puts the temporary file under the image's
/// name, in one step. False, with *why, when it cannot: the name then
/// holds what it held, and the file has no name but its temporary one.
bool PutInPlace(PendingImage* image, Failure* why);

/// kCommitted. Closes what the image still holds; false, with *why, when
/// the system reports a failed write only then.
bool Release(PendingImage* image, Failure* why);

/// kOpen. Closes what is open and removes the temporary file; where the
/// system will not, it is left under `image->temporary_name`.
void RemoveTemporaryFile(PendingImage* image);

// --- the template's body ------------------------------------------------------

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
