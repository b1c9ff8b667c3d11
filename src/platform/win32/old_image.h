// SPDX-License-Identifier: MIT
// What passes from an old image on Windows to the new image that replaces
// it: its hidden and system attributes (attrib +h, +s). The new file is
// made with them, and its ACL is the folder's to give, as any new file's.
#ifndef VORCASK_PLATFORM_WIN32_OLD_IMAGE_H_
#define VORCASK_PLATFORM_WIN32_OLD_IMAGE_H_

#include <cstdint>

#include "platform/platform.h"

namespace vorcask::platform {

struct OldImage {
  /// FILE_ATTRIBUTE_HIDDEN and FILE_ATTRIBUTE_SYSTEM, as the old image had
  /// them; 0 when the name led to no old image.
  std::uint32_t attributes = 0;
};

/// What passes on from an old image whose attributes (FILE_ATTRIBUTE_*)
/// are `attributes`.
OldImage OldImageOf(std::uint32_t attributes);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_OLD_IMAGE_H_
