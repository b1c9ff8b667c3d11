// SPDX-License-Identifier: MIT
// The system calls of a run that the unit tests replace, to watch them or
// to make a failure that Windows gives no way to cause: every call that
// opens, creates, marks, renames, reads, writes, flushes or closes the
// input, its folder or the image's file goes through `system_calls`.
#ifndef VORCASK_PLATFORM_WIN32_SYSTEM_CALLS_H_
#define VORCASK_PLATFORM_WIN32_SYSTEM_CALLS_H_

#include <windows.h>
#include <winternl.h>

namespace vorcask::platform {

struct SystemCalls {
  /// CreateFileW: the open of a folder by its path, as Win32 reads it.
  HANDLE(WINAPI* create_file)
  (const wchar_t*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE);
  /// NtCreateFile: every open relative to an open folder, the temporary
  /// file's creation among them.
  NTSTATUS(NTAPI* create)
  (HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*, ULONG, ULONG, ULONG,
   ULONG, void*, ULONG);
  /// NtSetInformationFile: the mark for deletion and the rename.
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
extern SystemCalls system_calls;

/// A function of ntdll, which every process has loaded, or null. Win32 has
/// no way to open a file, or to rename one, relative to an open folder.
template <typename Function>
Function FromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
  // Through void (*)(): a cast between two other function types warns.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_SYSTEM_CALLS_H_
