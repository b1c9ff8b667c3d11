// SPDX-License-Identifier: MIT
#include "platform/win32/paths.h"

#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/utf16.h"

namespace vorcask::platform {
namespace {

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// The length of the part of a path that says where it starts: "\\server\share\",
// "C:\", "C:", "\", or nothing for a path relative to the current folder.
std::size_t RootLength(std::wstring_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t at = 2;
    for (int separators = 0; at < path.size() && separators < 2; ++at) {
      if (IsSeparator(path[at])) ++separators;
    }
    return at;
  }
  if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// A folder's name that Win32 would change on its way to the system: one
// that ends in a dot or a space ("sub.", "sub "), which it strips, but for
// "." and "..", which it reads.
bool StrippedByWin32(std::wstring_view name) {
  return !name.empty() && (name.back() == L'.' || name.back() == L' ') && name != L"." &&
         name != L"..";
}

// Opens a folder by a path that Win32 takes as it is; or fails, with *why.
HANDLE OpenWholeFolder(std::wstring path, Failure* why) {
  // The separator stays, and "." is appended only where there is none to
  // keep (an empty path, a bare drive): "." is then the current folder of
  // the process or of that drive.
  if (path.empty() || (path.size() == 2 && path[1] == L':')) path += L".";
  // Only the right to read its attributes, to see that it is a folder: a
  // file opens, and is renamed, relative to a handle of any access. Any
  // other right counts in other programs' share modes (FILE_TRAVERSE is
  // FILE_EXECUTE, which counts as reading): a program that holds the
  // folder without sharing read would make the run fail.
  HANDLE handle =
      system_calls.create_file(Reachable(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Failed(why);
    return handle;
  }
  // A file on the way is no folder there (POSIX's ENOTDIR); a pipe's or a
  // device's name (\\.\pipe\) is no folder on a disk.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    Failed(why, Cause::kNotAFile);
  } else if (!GetFileInformationByHandle(handle, &info)) {
    Failed(why);
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    Failed(why, Cause::kNoSuchFile);
  } else {
    return handle;
  }
  CloseHandle(handle);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// Past MAX_PATH only the \\?\ form of a full path reaches a file, unless
// the system has long paths turned on; and it is the full path that counts,
// however short the path that was given (a relative one in a deep current
// directory). A \\?\ path is used exactly as it is: normalised, a folder
// "sub." would become "sub".
std::wstring Reachable(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0) return path;
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return path;
  if (length < MAX_PATH) return path;
  full.resize(length);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Win32 strips a trailing dot or space from a folder's name ("sub \" and
// "sub.\" would open "sub", as Windows does; Wine strips one dot of
// "sub..\"): from the first folder so named on, each is opened by its
// exact name in the one before it. A ".." after such a folder cannot be
// opened so, and fails.
HANDLE OpenFolder(std::string_view folder, Failure* why) {
  const std::wstring path = ToWide(folder);
  if (path.compare(0, 4, L"\\\\?\\") == 0) return OpenWholeFolder(path, why);  // taken as it is
  std::vector<std::wstring_view> names;
  std::size_t first_exact = path.size();
  for (std::size_t at = RootLength(path); at < path.size();) {
    std::size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::wstring_view name(path.data() + at, end - at);
    if (first_exact == path.size() && StrippedByWin32(name)) first_exact = at;
    if (first_exact != path.size() && !name.empty()) names.push_back(name);
    at = end + 1;
  }
  HANDLE handle = OpenWholeFolder(path.substr(0, first_exact), why);
  for (std::wstring_view name : names) {
    if (handle == INVALID_HANDLE_VALUE) break;
    if (name == L".") continue;
    HANDLE inner = INVALID_HANDLE_VALUE;
    NTSTATUS status = OpenIn(handle, std::wstring(name), FILE_READ_ATTRIBUTES, 0, kShareAll,
                             FILE_OPEN, FILE_DIRECTORY_FILE, &inner);
    CloseHandle(handle);  // open only to name the next folder: nothing pending can fail
    handle = NT_SUCCESS(status) ? inner : INVALID_HANDLE_VALUE;
    if (!NT_SUCCESS(status)) *why = FailureOfStatus(status);
  }
  return handle;
}

PathParts SplitPath(std::string_view path) {
  // The folder keeps its separator; a drive-relative path (C:x.c10) keeps
  // its drive.
  std::size_t name = path.find_last_of("/\\");
  if (name != std::string_view::npos) {
    ++name;
  } else {
    name = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  }
  return {std::string(path.substr(0, name)), std::string(path.substr(name))};
}

}  // namespace vorcask::platform
