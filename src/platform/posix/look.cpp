// SPDX-License-Identifier: MIT
#include "platform/posix/look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pending_image.h"
#include "platform/posix/errors.h"
#include "platform/posix/files.h"

namespace vorcask::platform {
namespace {

// Whether anything at `name` in `folder` can be renamed over, in
// *refused: a rename of
// the name onto itself, which changes nothing where it is allowed, is
// refused where a sandbox lets no file be renamed or removed (Landlock
// without REMOVE_FILE). Found before anything is written, that refusal
// leaves nothing behind; found at the end, it would leave the temporary
// file, which the same sandbox keeps from being removed. False, with
// errno set, when the rename fails for any other reason.
bool LookAtRenames(int folder, const char* name, bool* refused) {
  *refused = false;
  if (renameat(folder, name, folder, name) == 0) return true;
  // A sandbox's answers (Landlock's EACCES and EXDEV, a filter's EPERM),
  // and a mount point's.
  *refused = errno == EACCES || errno == EPERM || errno == EXDEV || errno == EBUSY;
  return *refused;
}

// Whether `now` is the old image as a replace decided for it: the same
// file, with the same mode and owners, and the same ACL, read again when
// the snapshots cannot tell (its change time has moved: a hard link made
// to it, a new access time, a chmod to the same mode, a rename away and
// back move it too).
bool StillTheOldImage(int folder, const char* name, const OldImage& old, const Snapshot& now) {
  return StillAsLookedAt(old.file, now) &&
         (!MayHaveChangedUnseen(old.file, now) || SameAcl(folder, name, old));
}

}  // namespace

bool LookAtImageName(const InputFile& input, PendingImage* image, NameFacts* facts, Failure* why) {
  const int folder = Raw(image->folder);
  const char* name = image->name.c_str();
  facts->runner = geteuid();
  // What the name leads to, through links. A dangling link, or one in a
  // loop, is simply replaced: what the rename acts on is the name itself.
  struct stat st;
  if (fstatat(folder, name, &st, 0) == 0) {
    const Snapshot target = SnapshotFrom(st);
    facts->leads_to = target.kind;
    facts->is_input = SameFile(target, input.seen);
    // Whether this user may write it; the system may answer otherwise
    // (a read-only file system), or find it gone since the look.
    if (faccessat(folder, name, W_OK, AT_EACCESS) != 0) {
      if (errno == ENOENT || errno == ELOOP) return Failed(why, Cause::kChanged);
      if (errno != EACCES && errno != EPERM) return Failed(why);
      facts->writable = false;
    }
    if (target.kind == Snapshot::Kind::kFile && facts->writable && !facts->is_input &&
        !ReadOldImage(folder, name, target, &image->old, why)) {
      // An ACL that cannot be read is a refusal among the others, whose
      // order RefusalFor keeps; anything else fails the look.
      if (why->cause != Cause::kAclUnreadable) return false;
      facts->attributes_unreadable = true;
    }
  } else if (errno != ENOENT && errno != ELOOP) {
    return Failed(why);
  }
  if (!LookAt(folder, "", &facts->folder)) return Failed(why);
  if (LookAt(folder, name, &facts->name)) {
    if (!LookAtRenames(folder, name, &facts->renames_refused)) return Failed(why);
  } else if (errno != ENOENT) {
    return Failed(why);
  }
  image->at_name = facts->name;
  return true;
}

// Each look is compared with one made the same way: a statx that a layer
// beneath emulates (qemu-user, where the kernel refuses it) need not tell
// the times as a stat does.
bool NameStillAsLookedAt(int folder, const char* name, const Snapshot& at_name,
                         const OldImage& old) {
  const bool passes_on = old.file.kind == Snapshot::Kind::kFile;
  struct stat st;
  if (passes_on && at_name.kind != Snapshot::Kind::kLink) {
    // The old image itself is at the name.
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           StillTheOldImage(folder, name, old, SnapshotFrom(st));
  }
  Snapshot now;
  if (!LookAt(folder, name, &now) || !StillAsLookedAt(at_name, now)) return false;
  return !passes_on || (fstatat(folder, name, &st, 0) == 0 &&
                        StillTheOldImage(folder, name, old, SnapshotFrom(st)));
}

}  // namespace vorcask::platform
