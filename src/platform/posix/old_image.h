// SPDX-License-Identifier: MIT
// What passes from an old image on POSIX to the new image that replaces
// it, as sed -i passes it: the mode, the owner and group where the system
// allows, and on Linux the access ACL and the user's own extended
// attributes.
#ifndef VORCASK_PLATFORM_POSIX_OLD_IMAGE_H_
#define VORCASK_PLATFORM_POSIX_OLD_IMAGE_H_

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vorcask::platform {

struct OldImage {
  /// The ordinary file the image's name led to, as it was read: kind
  /// kNothing when the name led to none that passes anything on (nothing
  /// at all, a link that leads nowhere, a FIFO or a device).
  Snapshot file;
  bool has_acl = false;
  std::string acl;  ///< its access ACL, as the kernel stores it
  /// Its user.* attributes, as far as they could be read.
  std::vector<std::pair<std::string, std::string>> attributes;
};

/// Reads what passes on from the ordinary file that `name` in `folder`
/// led to when it was seen as `seen`. False, with *why: kChanged when
/// another file has come to the name, or none is there any more, or its
/// attributes change as they are read; kAclUnreadable when its ACL, which
/// must pass on, cannot be read; else what the system answered (too many
/// open files, say).
bool ReadOldImage(int folder, const char* name, const Snapshot& seen, OldImage* old, Failure* why);

/// Whether the ACL of the file at `name` in `folder` is still `old`'s
/// (read again, as ReadOldImage reads it).
bool SameAcl(int folder, const char* name, const OldImage& old);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_OLD_IMAGE_H_
