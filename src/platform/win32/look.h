// SPDX-License-Identifier: MIT
// The looks at the image's name on Windows: the first, before anything is
// made (LookAtImageName, in pending_image.h), and the one after a rename
// over it was refused, which tells why.
#ifndef VORCASK_PLATFORM_WIN32_LOOK_H_
#define VORCASK_PLATFORM_WIN32_LOOK_H_

#include <string_view>

#include "platform/platform.h"

namespace vorcask::platform {

/// Why a rename over `name` in `folder` was
/// refused access: Windows refuses to rename over a file that another
/// program holds open, even one that shares deletion, in the same words as
/// over a file this user may not replace.
Failure RenameRefusal(const File& folder, std::wstring_view name);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_LOOK_H_
