// SPDX-License-Identifier: MIT
#include "platform/posix/look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pending_image.h"
#include "platform/posix/errors.h"
#include "platform/posix/files.h"

namespace vorcask::platform {
namespace {

// Whether anything at `name` in `folder` can be renamed over: a rename of
// the name onto itself, which changes nothing where it is allowed, is
// refused where a sandbox lets no file be renamed or removed (Landlock
// without REMOVE_FILE). Found before anything is written, that refusal
// leaves nothing behind; found at the end, it would leave the temporary
// file, which the same sandbox keeps from being removed.
bool RenamesRefused(int folder, const char* name) {
  return renameat(folder, name, folder, name) != 0;
}

// The same file as a replace decided for, with nothing at all changed
// since: not even its change time has moved.
bool Unchanged(const Snapshot& then, const Snapshot& now) {
  return StillAsLookedAt(then, now) && then.changed == now.changed;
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
    facts->writable = faccessat(folder, name, W_OK, AT_EACCESS) == 0;
    if (target.kind == Snapshot::Kind::kFile && facts->writable && !facts->is_input) {
      const int error = ReadOldImage(folder, name, target, &image->old);
      if (error == ESTALE) return Failed(why, Cause::kChanged);
      facts->attributes_unreadable = error != 0;
    }
  } else if (errno != ENOENT && errno != ELOOP) {
    return Failed(why);
  }
  if (!LookAt(folder, "", &facts->folder)) return Failed(why);
  if (LookAt(folder, name, &facts->name)) {
    facts->renames_refused = RenamesRefused(folder, name);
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
           Unchanged(old.file, SnapshotFrom(st));
  }
  Snapshot now;
  if (!LookAt(folder, name, &now) || !Unchanged(at_name, now)) return false;
  return !passes_on ||
         (fstatat(folder, name, &st, 0) == 0 && Unchanged(old.file, SnapshotFrom(st)));
}

}  // namespace vorcask::platform
