// SPDX-License-Identifier: MIT
// Win32 errors and NTSTATUS values as a Failure.
#ifndef VORCASK_PLATFORM_WIN32_ERRORS_H_
#define VORCASK_PLATFORM_WIN32_ERRORS_H_

#include <windows.h>
#include <winternl.h>

#include "platform/platform.h"

namespace vorcask::platform {

// The few NTSTATUS values this build tells apart.
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043u);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000Fu);
constexpr NTSTATUS kProcedureNotFound = static_cast<NTSTATUS>(0xC000007Au);
constexpr NTSTATUS kFileIsAFolder = static_cast<NTSTATUS>(0xC00000BAu);

/// What `error`, a Win32 error code, says as a Failure.
Failure FailureOf(DWORD error);

/// What `status` says as a Failure, through the Win32 error it stands for.
Failure FailureOfStatus(NTSTATUS status);

/// Records why, from GetLastError or as given, and fails: `return Failed(why);`.
inline bool Failed(Failure* why, DWORD error = GetLastError()) {
  *why = FailureOf(error);
  return false;
}
inline bool Failed(Failure* why, Cause cause) {
  *why = {cause};
  return false;
}

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_ERRORS_H_
