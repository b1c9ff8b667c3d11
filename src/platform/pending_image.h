// SPDX-License-Identifier: MIT
// A pending image: the image being written, from the look at its name to
// the commit. It is this system's temporary file, one snapshot of what was
// at the image's name, and what passes on from the old image there.
// pending_image.cpp takes the steps in their order and asks
// replace_policy.h what to decide; each system's folder (posix/, win32/)
// carries the steps out in its own system calls.
//
// One run, step by step:
//
//   CreatePendingImage
//     LookAtImageName          at_name, old, and the facts for RefusalFor
//     RefusalFor               refuse now, before anything is made
//     temporary.Create         the file the image is written into
//     PassOn                   the old image's mode, owners, ACL, attributes
//   (the driver writes the image through file())
//   CommitImage
//     temporary.EndWriting     the last chance for a failed write to show
//     temporary.KeepAtFreeName or temporary.KeepOver
//                              the image takes its name, in one step
//     temporary.Close
//   AbandonImage, or any failure above after Create
//     temporary.Discard        the file goes; a name that cannot is told
//
// Each system's TemporaryFile (posix/temporary_file.h, win32/
// temporary_file.h) has those verbs, its states stated once at its top,
// and the cleanup it registers for the moments the process may end. It
// must be either kept or discarded: its destructor discards it.
#ifndef VORCASK_PLATFORM_PENDING_IMAGE_H_
#define VORCASK_PLATFORM_PENDING_IMAGE_H_

#include <string>

// This system's: the build puts posix/ or win32/ on the include path.
#include "old_image.h"
#include "platform/platform.h"
#include "platform/replace_policy.h"
#include "temporary_file.h"

namespace vorcask::platform {

struct PendingImage {
  File folder;       ///< the input's folder, borrowed: the image is made in it
  std::string name;  ///< the image's name in `folder`
  /// What was at the name when it was looked at: the name itself, a link
  /// not followed, where the system tells (POSIX); else what the name
  /// leads to, or a link for one that leads nowhere (Windows). kNothing
  /// only when nothing at all was there: the name was free.
  Snapshot at_name;
  /// What passes on from the old image, when the name led to one.
  OldImage old;
  TemporaryFile temporary;

  /// The file the image is written through, while it is open.
  const File& file() const { return temporary.file(); }
};

/// Makes the temporary file for the image named `path`, which lies in the
/// input's folder. Refuses, making nothing, when the name leads to a
/// directory, to the input itself, or to a file this user may not write,
/// when it could not be replaced by a rename at the end (a mount point; a
/// file of another user's in a sticky folder), or when what a replaced
/// image had cannot be passed on without opening the image to more people
/// (replace_policy.h). What passes on is the system's (POSIX: the mode,
/// owner and group where allowed, the ACL and the user's extended
/// attributes; Windows: the hidden and system attributes).
bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image,
                        Failure* why);

enum class CommitResult {
  kCommitted,      ///< the image is under its name
  kWriteFailed,    ///< the system reported a failed write
  kReplaceFailed,  ///< the name could not be replaced
};

/// Puts the whole image under its name. On failure the temporary file is
/// discarded, and the old image, if any, is left as it was: a write that
/// the system still holds back (a network file system's, a Windows remote
/// volume's) is finished, and can fail, before the name is touched. The
/// one exception is on Windows, where the file is closed only once it has
/// its name: nothing is left for that close to write, but should it fail
/// all the same, the result is kWriteFailed with the new image already
/// under its name and the old one gone. On Linux, another program's file
/// that comes to the name as the image takes it, and cannot be traded back
/// (a failed second exchange), gives kReplaceFailed with the image under
/// its name and that file under the temporary file's hidden name, which
/// the temporary file tells (left_behind).
CommitResult CommitImage(PendingImage* image, Failure* why);

/// Discards the temporary file, and touches nothing else.
void AbandonImage(PendingImage* image);

// --- the steps each system takes its own way ---------------------------------

/// Looks at what is at `image->name` in `image->folder` now: fills in
/// `image->at_name`, `image->old` (what would pass on from an old image
/// there), and `facts`, which RefusalFor decides on. False, with *why,
/// when the name cannot be looked at.
bool LookAtImageName(const InputFile& input, PendingImage* image, NameFacts* facts, Failure* why);

/// Gives the temporary file, just made, what passes on from the old image.
/// False, with *why, when it would then be open to more users than the
/// old image was.
bool PassOn(const OldImage& old, const TemporaryFile& temporary, Failure* why);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PENDING_IMAGE_H_
