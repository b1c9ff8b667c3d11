// SPDX-License-Identifier: MIT
// Paths as Win32 reads them, and the folders they name: a path past
// MAX_PATH reaches its file as a \\?\ path, and a folder whose name Win32
// would change on the way (a trailing dot or space) is opened by its exact
// name in the folder before it.
#ifndef VORCASK_PLATFORM_WIN32_PATHS_H_
#define VORCASK_PLATFORM_WIN32_PATHS_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorcask::platform {

/// `path` as CreateFileW must be given it: unchanged, or, when its full
/// form reaches MAX_PATH, that full form as a \\?\ path.
std::wstring Reachable(const std::wstring& path);

/// Opens the folder part of a path (with its separator, or empty, or a
/// drive: "C:"), to make the image in it, sharing everything and asking
/// only to read its attributes; or fails, with *why, and gives
/// INVALID_HANDLE_VALUE.
HANDLE OpenFolder(std::string_view folder, Failure* why);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_PATHS_H_
