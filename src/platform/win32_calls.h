// SPDX-License-Identifier: MIT
// What win32.cpp lets its unit tests reach: the calls of a commit, which a
// test replaces to make a failure that Windows gives no way to cause, and
// the lock that a console event waits on while a commit is under way.
#ifndef VORCASK_PLATFORM_WIN32_CALLS_H_
#define VORCASK_PLATFORM_WIN32_CALLS_H_

#include <windows.h>
#include <winternl.h>

namespace vorcask::platform::win32 {

struct CommitCalls {
  /// NtSetInformationFile: the delete disposition and the rename.
  NTSTATUS(NTAPI* set_information)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
  /// CloseHandle of the image's file once it has its name.
  BOOL(WINAPI* close_handle)(HANDLE);
};
extern CommitCalls commit_calls;

/// Held exclusively by a commit from clearing the temporary file's delete
/// disposition until the rename has put it under the image's name (or has
/// failed and the disposition is set again); a console event takes it
/// shared and never gives it back.
extern SRWLOCK commit_lock;

}  // namespace vorcask::platform::win32

#endif  // VORCASK_PLATFORM_WIN32_CALLS_H_
