// SPDX-License-Identifier: MIT
// Files on Windows: handles opened relative to a folder, snapshots of what
// a handle holds, and whole writes.
#ifndef VORCASK_PLATFORM_WIN32_FILES_H_
#define VORCASK_PLATFORM_WIN32_FILES_H_

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace vorcask::platform {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The handle of an open File.
inline HANDLE Raw(const File& file) {
  return reinterpret_cast<HANDLE>(file.native);
}
inline File FileOf(HANDLE handle) {
  return {reinterpret_cast<std::intptr_t>(handle)};
}

/// Opens or creates `name` in `folder` (NtCreateFile, synchronous): a name
/// within that folder, whatever has become of the path that led to it.
/// Any success status gives a handle (one that is not 0 says more: an
/// oplock broken on the way, say).
NTSTATUS OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG attributes,
                ULONG share, ULONG disposition, ULONG options, HANDLE* handle);

/// A snapshot of the file or folder open as `handle`, and, where asked
/// for, its attributes (FILE_ATTRIBUTE_*). False, with GetLastError set,
/// when the system does not tell.
bool SnapshotOf(HANDLE handle, Snapshot* snapshot, DWORD* attributes = nullptr);

/// Writes all `size` bytes through `write` (WriteFile, or the fake of a
/// test), resuming a short write where it stopped. False, with
/// GetLastError set, when a write fails or makes no progress.
bool WriteBytes(HANDLE handle, const void* data, std::size_t size,
                decltype(&WriteFile) write = WriteFile);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_FILES_H_
