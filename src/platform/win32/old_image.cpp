// SPDX-License-Identifier: MIT
#include "platform/win32/old_image.h"

#include <windows.h>

#include "platform/pending_image.h"

namespace vorcask::platform {

OldImage OldImageOf(std::uint32_t attributes) {
  return {attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)};
}

bool PassOn(const OldImage&, const TemporaryFile&, Failure*) {
  return true;  // the attributes were given as the file was made
}

}  // namespace vorcask::platform
