// SPDX-License-Identifier: MIT
#include "platform/win32/errors.h"

#include <string>

#include "platform/win32/system_calls.h"
#include "platform/win32/utf16.h"

namespace vorcask::platform {
namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

}  // namespace

Failure FailureOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    // "The directory name is invalid": a file on the way, where a folder
    // was meant (POSIX's ENOTDIR).
    case ERROR_DIRECTORY:
      return {Cause::kNoSuchFile};
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return {Cause::kNoPermission};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return {Cause::kHeld};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
      return {Cause::kDiskFull};
    case ERROR_FILE_TOO_LARGE:
      return {Cause::kFileSizeLimit};
    case ERROR_WRITE_PROTECT:
      return {Cause::kReadOnlyFileSystem};
    case ERROR_FILENAME_EXCED_RANGE:
      return {Cause::kNameTooLong};
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return {Cause::kIo};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {Cause::kNoMemory};
    default:
      return {Cause::kSystem, error};
  }
}

// Win32 gives ERROR_ACCESS_DENIED for a folder opened as a file, too.
Failure FailureOfStatus(NTSTATUS status) {
  if (status == kFileIsAFolder) return {Cause::kFolder};
  using ToError = ULONG(NTAPI*)(NTSTATUS);
  static const auto to_error = FromNtdll<ToError>("RtlNtStatusToDosError");
  return FailureOf(to_error != nullptr ? to_error(status) : ERROR_GEN_FAILURE);
}

std::string SystemMessage(std::uint32_t code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(code);
  if (text != nullptr) LocalFree(text);
  // The system's text ends in a full stop and a line end.
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
    wide.pop_back();
  return FromWide(wide);
}

}  // namespace vorcask::platform
