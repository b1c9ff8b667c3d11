// SPDX-License-Identifier: MIT
// What win32.cpp lets its unit tests reach: the system calls of a run that
// a test replaces, to watch them or to make a failure that Windows gives
// no way to cause; the lock that a console event waits on while a
// temporary file is not marked for deletion, and the handler that waits;
// and the form in which a path is handed to CreateFileW.
#ifndef VORCASK_PLATFORM_WIN32_CALLS_H_
#define VORCASK_PLATFORM_WIN32_CALLS_H_

#include <windows.h>
#include <winternl.h>

#include <string>

namespace vorcask::platform::win32 {

struct SystemCalls {
  /// NtCreateFile: every open relative to the input's folder, the
  /// temporary file's creation among them.
  NTSTATUS(NTAPI* create)
  (HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG, ULONG, ULONG,
   ULONG, void*, ULONG);
  /// NtSetInformationFile: the delete disposition and the rename.
  NTSTATUS(NTAPI* set_information)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
  /// NtQueryVolumeInformationFile: whether the temporary file is on a
  /// remote volume.
  NTSTATUS(NTAPI* query_volume)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FS_INFORMATION_CLASS);
  /// ReadFile of the input, WriteFile of the image.
  BOOL(WINAPI* read)(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*);
  BOOL(WINAPI* write)(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
  /// FlushFileBuffers of an image on a remote volume, before its rename.
  BOOL(WINAPI* flush)(HANDLE);
  /// CloseHandle of the image's file once it has its name.
  BOOL(WINAPI* close_handle)(HANDLE);
  /// TerminateProcess, with which a console event ends the process.
  BOOL(WINAPI* terminate)(HANDLE, UINT);
};
extern SystemCalls calls;

/// Held exclusively whenever a temporary file exists without its delete
/// disposition: from before it is created until it is marked, and from
/// clearing the mark until the rename has put it under the image's name
/// (or has failed and the mark is set again). A console event takes it
/// shared and never gives it back.
extern SRWLOCK unmarked_lock;

/// The console handler, which the program installs as its process starts
/// (from a TLS callback, before the rest of it runs): waits for
/// `unmarked_lock`, then ends the process with STATUS_CONTROL_C_EXIT
/// through `calls.terminate`.
BOOL WINAPI OnConsoleControl(DWORD event);

/// `path` as CreateFileW must be given it: unchanged, or, when its full
/// form reaches MAX_PATH, that full form as a \\?\ path.
std::wstring Reachable(const std::wstring& path);

}  // namespace vorcask::platform::win32

#endif  // VORCASK_PLATFORM_WIN32_CALLS_H_
