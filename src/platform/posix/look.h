// SPDX-License-Identifier: MIT
// The looks at the image's name on POSIX: the first, before anything is
// made (LookAtImageName, in pending_image.h), and the last, before the
// name is replaced.
#ifndef VORCASK_PLATFORM_POSIX_LOOK_H_
#define VORCASK_PLATFORM_POSIX_LOOK_H_

#include "platform/posix/old_image.h"

namespace vorcask::platform {

/// Whether `name` in `folder` still holds what the first look found there
/// (`at_name`), and, where an old image passes on (`old`), that file as it
/// was read: what the new image was given was decided for it.
bool NameStillAsLookedAt(int folder, const char* name, const Snapshot& at_name,
                         const OldImage& old);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_LOOK_H_
