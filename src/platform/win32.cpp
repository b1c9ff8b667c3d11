// SPDX-License-Identifier: MIT
// The platform on Windows, through the Win32 interface. Text is UTF-16 at
// every call into Windows and its lossless 8-bit form everywhere else.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/pending_image.h"
#include "platform/platform.h"
#include "platform/replace_policy.h"
#include "platform/win32_calls.h"

namespace vorcask::platform {
namespace {

NTSTATUS NTAPI Create(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*,
                      ULONG, ULONG, ULONG, ULONG, void*, ULONG);
NTSTATUS NTAPI SetInformation(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
NTSTATUS NTAPI QueryVolume(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FS_INFORMATION_CLASS);

}  // namespace

namespace win32 {
SystemCalls calls = {Create,    SetInformation,   QueryVolume, ReadFile,
                     WriteFile, FlushFileBuffers, CloseHandle, TerminateProcess};
SRWLOCK unmarked_lock = SRWLOCK_INIT;
}  // namespace win32

namespace {

constexpr wchar_t kCaption[] = L"vorcask";
// ReadFile and WriteFile count in DWORD; stay well inside it.
constexpr std::size_t kMaxTransfer = 1u << 30;

HANDLE Raw(const File& file) {
  return reinterpret_cast<HANDLE>(file.native);
}

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

// A Win32 error code as a Failure.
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

// Records why, from GetLastError or as given, and fails.
bool Failed(Failure* why, DWORD error = GetLastError()) {
  *why = FailureOf(error);
  return false;
}
bool Failed(Failure* why, Cause cause) {
  *why = {cause};
  return false;
}

bool IsHighSurrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// UTF-16 into UTF-8, keeping an unpaired surrogate as its three-byte form so
// that every file name survives the trip back.
std::string FromWide(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
    if (IsHighSurrogate(c) && i + 1 < wide.size() &&
        IsLowSurrogate(static_cast<std::uint16_t>(wide[i + 1]))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[++i]) - 0xDC00u);
    }
    auto put = [&](std::uint32_t byte) { text.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// The inverse of FromWide. Text from elsewhere that is not well formed
// (it cannot come from Windows) turns into U+FFFD, a byte at a time.
std::wstring ToWide(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k]));
    };
    std::uint32_t lead = byte(i);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    std::uint32_t c = length == 1   ? lead
                      : length == 2 ? lead & 0x1F
                      : length == 3 ? lead & 0x0F
                                    : lead & 0x07;
    bool valid = length > 0 && lead <= 0xF4 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || c < kSmallest[length] || c > 0x10FFFF) {
      wide.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return wide;
}

// CharUpperBuffW and CharLowerBuffW, told the length: the forms without it
// stop at a zero unit and read a pointer below 64 KiB as one character.
std::string MapCase(std::string_view text, DWORD(WINAPI* map)(LPWSTR, DWORD)) {
  std::wstring wide = ToWide(text);
  auto length = static_cast<DWORD>(wide.size());
  if (length > 0 && map(wide.data(), length) != length) return std::string(text);
  return FromWide(wide);
}

HWND OwnWindow() {
  HWND window = GetForegroundWindow();
  DWORD process = 0;
  if (window != nullptr) GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() ? window : nullptr;
}

bool WriteBytes(HANDLE handle, const void* data, std::size_t size,
                decltype(&WriteFile) write = WriteFile) {
  auto bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
    if (!write(handle, bytes, chunk, &written, nullptr)) return false;
    // No progress and no error: as good as full.
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

// Writes text to a standard handle: to a console as UTF-16, and as UTF-8
// where it is redirected to a file or a pipe, where WriteConsoleW writes
// nothing. Failures are not reported: there is nowhere left to report to.
void WriteText(HANDLE handle, const std::wstring& wide) {
  DWORD mode, written;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return;
  std::string utf8(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                          nullptr, nullptr) == size) {
    WriteBytes(handle, utf8.data(), utf8.size());
  }
}

// A FILETIME's count of 100 ns since 1601.
Timestamp StampOf(std::uint64_t ticks) {
  return {static_cast<std::int64_t>(ticks / 10'000'000),
          static_cast<std::int64_t>(ticks % 10'000'000 * 100)};
}

// What the system says of an open file; false for a directory.
bool IdentityOf(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  identity->modified = StampOf((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                               info.ftLastWriteTime.dwLowDateTime);
  identity->changed = StampOf(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  return true;
}

// The attributes an image passes on to the one that replaces it.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The few NTSTATUS values the pending image tells apart.
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000Fu);  // Wine: a dangling link
constexpr NTSTATUS kProcedureNotFound = static_cast<NTSTATUS>(0xC000007Au);
constexpr NTSTATUS kFileIsAFolder = static_cast<NTSTATUS>(0xC00000BAu);

// A function of ntdll, which every process has loaded. Win32 has no way to
// open a file, or to rename one, relative to an open folder.
template <typename Function>
Function FromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC found = ntdll != nullptr ? GetProcAddress(ntdll, name) : nullptr;
  // Through void (*)(): a cast between two other function types warns.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

NTSTATUS NTAPI SetInformation(HANDLE handle, IO_STATUS_BLOCK* status, void* info, ULONG size,
                              FILE_INFORMATION_CLASS kind) {
  static const auto set = FromNtdll<decltype(&SetInformation)>("NtSetInformationFile");
  return set != nullptr ? set(handle, status, info, size, kind) : kProcedureNotFound;
}

NTSTATUS NTAPI QueryVolume(HANDLE handle, IO_STATUS_BLOCK* status, void* info, ULONG size,
                           FS_INFORMATION_CLASS kind) {
  static const auto query = FromNtdll<decltype(&QueryVolume)>("NtQueryVolumeInformationFile");
  return query != nullptr ? query(handle, status, info, size, kind) : kProcedureNotFound;
}

NTSTATUS NTAPI Create(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                      IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes, ULONG share,
                      ULONG disposition, ULONG options, void* extended, ULONG extended_size) {
  static const auto create = FromNtdll<decltype(&Create)>("NtCreateFile");
  return create != nullptr ? create(handle, access, object, status, size, attributes, share,
                                    disposition, options, extended, extended_size)
                           : kProcedureNotFound;
}

// Opens or creates `name` in `folder`: a name within that folder, whatever
// has become of the path that led to it. Any success status gives a handle
// (one that is not 0 says more, an oplock broken on the way, say).
NTSTATUS OpenIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG attributes,
                ULONG share, ULONG disposition, ULONG options, HANDLE* handle) {
  std::wstring copy = name;
  UNICODE_STRING text;
  text.Buffer = copy.data();
  text.Length = text.MaximumLength = static_cast<USHORT>(copy.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status;
  // Synchronous, as CreateFileW opens a file without FILE_FLAG_OVERLAPPED.
  return win32::calls.create(handle, access | SYNCHRONIZE, &object, &status, nullptr, attributes,
                             share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                             0);
}

// An NTSTATUS as a Failure, through the Win32 error it stands for. Win32
// gives ERROR_ACCESS_DENIED for a folder opened as a file, too.
Failure FailureOfStatus(NTSTATUS status) {
  if (status == kFileIsAFolder) return {Cause::kFolder};
  using ToError = ULONG(NTAPI*)(NTSTATUS);
  static const auto to_error = FromNtdll<ToError>("RtlNtStatusToDosError");
  return FailureOf(to_error != nullptr ? to_error(status) : ERROR_GEN_FAILURE);
}

constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kSharingViolation = static_cast<NTSTATUS>(0xC0000043u);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Past MAX_PATH only the \\?\ form of a full path reaches a file, unless
// the system has long paths turned on; and it is the full path that counts,
// however short the path that was given (a relative one in a deep current
// directory). A \\?\ path is used exactly as it is: normalised, a folder
// "sub." would become "sub".
std::wstring win32::Reachable(const std::wstring& path) {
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
  HANDLE handle = CreateFileW(win32::Reachable(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

// Opens the folder part of a path (with its separator, or empty, or a
// drive: "C:"), to make the image in it. Win32 strips a trailing dot or
// space from a folder's name ("sub \" and "sub.\" would open "sub", as
// Windows does; Wine strips one dot of "sub..\"): from the first folder
// so named on, each is opened by its exact name in the one before it.
// A ".." after such a folder cannot be opened so, and fails.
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
    NTSTATUS status = OpenIn(handle, std::wstring(name), FILE_READ_ATTRIBUTES, 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                             FILE_DIRECTORY_FILE, &inner);
    CloseHandle(handle);  // held to name the next folder: nothing pending can fail
    handle = NT_SUCCESS(status) ? inner : INVALID_HANDLE_VALUE;
    if (!NT_SUCCESS(status)) *why = FailureOfStatus(status);
  }
  return handle;
}

// Sets or clears the delete disposition: the system deletes the file when
// its last handle is closed, however the process ends.
NTSTATUS MarkForDeletion(HANDLE handle, bool deleted) {
  FILE_DISPOSITION_INFORMATION info = {static_cast<BOOLEAN>(deleted)};
  IO_STATUS_BLOCK status;
  return win32::calls.set_information(handle, &status, &info, sizeof info,
                                      FileDispositionInformation);
}

enum class NameNow { kTemporary, kImage, kUnknown };

// Which of its two names the open file has now. A rename can report a
// failure and have happened all the same (a network redirector that loses
// the answer): the file's name tells.
NameNow NameOf(HANDLE handle, const std::wstring& temporary, const std::wstring& image) {
  // The path from the volume's root: at most 255 units after the last
  // separator, but the folders before it may be long.
  std::vector<std::uint64_t> storage(8192);
  auto info = reinterpret_cast<FILE_NAME_INFO*>(storage.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                    static_cast<DWORD>(storage.size() * sizeof storage[0]))) {
    return NameNow::kUnknown;
  }
  std::wstring_view path(info->FileName, info->FileNameLength / sizeof(wchar_t));
  std::size_t separator = path.find_last_of(L"\\/");
  std::wstring_view name = separator == std::wstring_view::npos ? path : path.substr(separator + 1);
  auto is = [&](const std::wstring& other) {
    return CompareStringOrdinal(name.data(), static_cast<int>(name.size()), other.data(),
                                static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
  };
  return is(temporary) ? NameNow::kTemporary : is(image) ? NameNow::kImage : NameNow::kUnknown;
}

// Whether the file is on a volume where the system may keep written data
// back and report a failed write only as it is flushed, or not at all (a
// network redirector's write-behind). A volume that cannot be asked
// counts as one.
bool OnRemoteVolume(HANDLE handle) {
  constexpr ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
  FILE_FS_DEVICE_INFORMATION info;
  IO_STATUS_BLOCK status;
  return !NT_SUCCESS(win32::calls.query_volume(handle, &status, &info, sizeof info,
                                               FileFsDeviceInformation)) ||
         (info.Characteristics & kRemoteDevice) != 0;
}

}  // namespace

// Ctrl-C, Ctrl-Break, closing the console, logging off and shutting down
// all end the process by default, and with it closes its handles: the
// temporary file, marked for deletion, goes with them. Only while it is
// not marked would it stay (from its creation until the mark, and from
// clearing the mark until the rename); so an event waits for either step
// under way to finish, and keeps any later one from starting. It then ends
// the process itself, with the status Windows' own handler gives (Wine's
// gives 0, which would read as success). TerminateProcess, not
// ExitProcess: called from the handler's thread, Wine's ExitProcess can
// wait for ever on the thread it interrupted.
BOOL WINAPI win32::OnConsoleControl(DWORD) {
  AcquireSRWLockShared(&win32::unmarked_lock);  // never released
  win32::calls.terminate(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

struct PendingImage::Native {
  /// What passes on from the old image: its hidden and system attributes.
  DWORD kept_attributes = 0;
  /// The file is marked for deletion, and goes when its handle is closed.
  bool marked = false;
  /// The file is on a remote volume, and is flushed before its rename.
  bool remote = false;
  /// Nothing was at the image's name: the rename puts the file there only
  /// while nothing is.
  bool name_free = false;
  /// The FILE_RENAME_INFORMATION that puts the file under the image's
  /// name, made before the file is: nothing is left to build between
  /// clearing the mark and the rename.
  std::vector<std::uint64_t> rename;
  /// The image's name and the temporary file's, as the system spells them.
  std::wstring name;
  std::wstring temporary_name;
};

void PendingImage::NativeDeleter::operator()(Native* part) const {
  delete part;
}

namespace {

// Fills in the rename of the image's file to its name in its folder, over
// any file there.
void PrepareRename(PendingImage* image) {
  PendingImage::Native& native = *image->native;
  native.name = ToWide(image->name);
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFORMATION, FileName) + (native.name.size() + 1) * sizeof(wchar_t);
  native.rename.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto info = reinterpret_cast<FILE_RENAME_INFORMATION*>(native.rename.data());
  info->ReplaceIfExists = !native.name_free;
  info->RootDirectory = Raw(image->folder);
  info->FileNameLength = static_cast<ULONG>(native.name.size() * sizeof(wchar_t));
  std::copy(native.name.begin(), native.name.end(), info->FileName);
}

// The rename that PrepareRename filled in.
NTSTATUS Rename(PendingImage* image) {
  std::vector<std::uint64_t>& rename = image->native->rename;
  IO_STATUS_BLOCK status;
  return win32::calls.set_information(Raw(image->file), &status, rename.data(),
                                      static_cast<ULONG>(rename.size() * sizeof rename[0]),
                                      FileRenameInformation);
}

// Sets the mark for deletion again after a rename that failed, while the
// file still has its temporary name: should it have the image's name after
// all, the rename did happen, and a mark would delete the new image where
// the old one is gone. When the name cannot be told, the file stays
// unmarked: a left-over temporary file rather than a lost image. True when
// the rename happened.
bool RenamedAfterAll(PendingImage* image) {
  PendingImage::Native& native = *image->native;
  const NameNow now = NameOf(Raw(image->file), native.temporary_name, native.name);
  native.marked = now == NameNow::kTemporary && NT_SUCCESS(MarkForDeletion(Raw(image->file), true));
  return now == NameNow::kImage;
}

// Why a rename that was refused access failed: Windows refuses to rename
// over a file that another program holds open, even one that shares
// deletion, in the same words as over a file this user may not replace.
// A file that no one else holds opens for deletion without sharing.
Failure RenameRefusal(PendingImage* image) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS status = OpenIn(Raw(image->folder), image->native->name, DELETE, 0, 0, FILE_OPEN,
                           FILE_OPEN_FOR_BACKUP_INTENT, &handle);
  if (NT_SUCCESS(status)) CloseHandle(handle);
  return {status == kSharingViolation ? Cause::kHeld : Cause::kNoPermission};
}

}  // namespace

// --- the steps of a pending image ---------------------------------------------

// What is at the image's name now, looked at through any link. Asking for
// DELETE access while sharing everything fails when some open handle does
// not share delete: the input's (FILE_SHARE_READ only), under whatever
// name, or another program's hold on the old image. Either way the name
// could not be replaced. Nothing is opened for writing: that alone can act
// on what a link leads to. Only a file on a disk may be replaced: a link
// to a device or a pipe (Wine: to /dev/null, to a FIFO) is refused before
// anything is written, for a rename over it fails at the end.
bool LookAtImageName(const InputFile& input, PendingImage* image, NameFacts* facts, Failure* why) {
  using Kind = NameFacts::Kind;
  image->native.reset(new PendingImage::Native);
  // A colon in the name would make the temporary file a stream of another
  // file, and the image a stream of this one (of the input, for x.bin:s).
  if (image->name.find(':') != std::string::npos) return Failed(why, Cause::kStream);
  facts->other_replaceable = false;
  const HANDLE folder = Raw(image->folder);
  const std::wstring name = ToWide(image->name);
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS status = OpenIn(folder, name, DELETE | FILE_READ_ATTRIBUTES, 0, kShareAll, FILE_OPEN,
                           FILE_OPEN_FOR_BACKUP_INTENT, &handle);  // so that a directory opens
  if (status == kSharingViolation) {
    // Held without sharing deletion: by this run as its input, or by
    // another program. Only a look at its attributes tells which.
    facts->kind = Kind::kFile;
    status = OpenIn(folder, name, FILE_READ_ATTRIBUTES, 0, kShareAll, FILE_OPEN,
                    FILE_OPEN_FOR_BACKUP_INTENT, &handle);
    FileIdentity existing;
    facts->is_input =
        NT_SUCCESS(status) && IdentityOf(handle, &existing) && SameFile(existing, input.identity);
    facts->held = !facts->is_input;
    if (NT_SUCCESS(status)) CloseHandle(handle);
    return true;
  }
  if (status == kAccessDenied) {
    facts->kind = Kind::kFile;
    facts->writable = false;
    return true;
  }
  if (!NT_SUCCESS(status)) {
    // Nothing there, or a link that leads nowhere: the name is free.
    bool free = status == kNameNotFound || status == kPathNotFound || status == kNoSuchFile;
    // Nothing at all is there (not even a link that leads nowhere): the
    // image may take the name only as long as nothing else has.
    image->native->name_free = status == kNameNotFound;
    return free || (*why = FailureOfStatus(status), false);
  }
  facts->taken = true;
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity existing;
  bool looked = true;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    facts->kind = Kind::kOther;
  } else if (!GetFileInformationByHandle(handle, &info)) {
    looked = Failed(why);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    facts->kind = Kind::kFolder;
  } else if (!IdentityOf(handle, &existing)) {
    looked = Failed(why);
  } else {
    facts->kind = Kind::kFile;
    facts->read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    facts->writable = !facts->read_only;
    facts->is_input = SameFile(existing, input.identity);
    image->native->kept_attributes = info.dwFileAttributes & kKeptAttributes;
  }
  if (!CloseHandle(handle) && looked) looked = Failed(why);
  return looked;
}

// DELETE access, so that the file is renamed and deleted through this
// handle; and while it is open, no other program can open it without
// sharing delete, so none can keep it alive or take its name. From its
// creation until it is marked for deletion a console event waits; once
// marked, the file goes with the process however it ends. (TerminateProcess
// between NtCreateFile and the mark leaves it, empty, under its temporary
// name.)
bool MakeTemporaryFile(PendingImage* image, const NameFacts&, Failure* why) {
  PendingImage::Native& native = *image->native;
  PrepareRename(image);
  const HANDLE folder = Raw(image->folder);
  const DWORD attributes = native.kept_attributes;
  HANDLE handle = INVALID_HANDLE_VALUE;
  Failure failure = {Cause::kSystem, ERROR_FILE_EXISTS};  // should every name be in use
  AcquireSRWLockExclusive(&win32::unmarked_lock);
  bool made = TakeFreshName(
      image->name,
      [&](const std::string& temporary) {
        NTSTATUS status = OpenIn(folder, ToWide(temporary), GENERIC_WRITE | DELETE,
                                 attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &handle);
        if (NT_SUCCESS(status)) return NameTaken::kTaken;
        failure = FailureOfStatus(status);
        if (failure.cause == Cause::kNoPermission) failure = {Cause::kMayNotMakeFiles};
        return status == kNameCollision ? NameTaken::kInUse : NameTaken::kFailed;
      },
      &image->temporary_name);
  if (made) {
    NTSTATUS marking = MarkForDeletion(handle, true);
    native.marked = NT_SUCCESS(marking);
    if (!native.marked) failure = FailureOfStatus(marking);
  }
  ReleaseSRWLockExclusive(&win32::unmarked_lock);
  if (!made) {
    *why = failure;
    return false;
  }
  image->file.native = reinterpret_cast<std::intptr_t>(handle);
  // Should the mark not take, nothing would remove the file once the
  // process ends: refuse, and leave the file under its temporary name.
  if (!native.marked) {
    *why = failure;
    RemoveTemporaryFile(image);
    return false;
  }
  native.temporary_name = ToWide(image->temporary_name);
  native.remote = OnRemoteVolume(handle);
  return true;
}

bool PassOn(PendingImage*, Failure*) {
  return true;  // the attributes were given as the file was made
}

// On a local volume a failed write shows in WriteFile, and closing the file
// reports nothing: nothing is left to do. On a remote one the redirector
// may still hold data back that the server has yet to take; the flush
// makes it report a failure now, while the old image still stands, and not
// never, or as the file is closed under the image's name.
bool EndWriting(PendingImage* image, Failure* why) {
  if (!image->native->remote) return true;
  return win32::calls.flush(Raw(image->file)) || Failed(why);
}

bool PutInPlace(PendingImage* image, Failure* why) {
  bool renamed = false;
  AcquireSRWLockExclusive(&win32::unmarked_lock);
  // The mark is cleared first: it would go with the file to its new name.
  // The rename fails, and the old image stays whole, when another program
  // holds the old image open (with or without sharing delete).
  NTSTATUS status = MarkForDeletion(Raw(image->file), false);
  if (NT_SUCCESS(status)) {
    image->native->marked = false;
    status = Rename(image);
    renamed = NT_SUCCESS(status) || RenamedAfterAll(image);
  }
  ReleaseSRWLockExclusive(&win32::unmarked_lock);
  if (renamed) {
    image->temporary_name.clear();
  } else {
    *why = status == kAccessDenied    ? RenameRefusal(image)
           : status == kNameCollision ? Failure{Cause::kChanged}
                                      : FailureOfStatus(status);
  }
  return renamed;
}

bool Release(PendingImage* image, Failure* why) {
  bool closed = win32::calls.close_handle(Raw(image->file)) != 0;
  if (!closed) Failed(why);
  image->file.native = -1;
  return closed;
}

// Marked for deletion, the file is gone once this handle is closed. Should
// the mark be missing, the file stays under its temporary name, which the
// image goes on naming: deleting by name instead could remove what
// another process put there.
void RemoveTemporaryFile(PendingImage* image) {
  if (image->file.is_open()) CloseHandle(Raw(image->file));
  image->file.native = -1;
  if (image->native->marked) image->temporary_name.clear();
}

namespace {

// The console handler goes in before anything else of the program runs: an
// event that came before it would end the process through the default
// handler, with its status (0 under Wine), as though the run had
// succeeded. The program's TLS callbacks run as its process starts,
// before its entry point and the C runtime, and while the system holds
// the loader's lock, which the thread that delivers a console event takes
// as it starts too.
void NTAPI OnProcessStart(void*, DWORD reason, void*) {
  // Should this fail, a console event during a commit may leave the
  // temporary file behind, but still no partial image: a run goes on.
  if (reason == DLL_PROCESS_ATTACH) SetConsoleCtrlHandler(win32::OnConsoleControl, TRUE);
}

}  // namespace

// Called by the system from the TLS directory that the C runtime builds of
// the .CRT$XL* sections, before the runtime's own callback (.CRT$XLC).
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK vorcask_on_process_start =
    OnProcessStart;
}

void PrepareProcess() {
  // No "insert a disk" box for a path on an empty drive: it would stop a
  // script until someone clicks it, and the run fails plainly instead.
  // (Nothing on Windows ends a process for a failed write: there are no
  // signals to ignore.)
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
}

bool RawCommandLine(std::string* line) {
  *line = FromWide(GetCommandLineW());
  return true;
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

void ShowMessage(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::wstring wide = ToWide(text);
  // No standard output at all: a process started without a console.
  if (out == INVALID_HANDLE_VALUE || out == nullptr) {
    MessageBoxW(OwnWindow(), wide.c_str(), kCaption, MB_OK);
    return;
  }
  WriteText(out, wide);
}

void ShowWarning(std::string_view line) {
  // Never a message box: without a standard error the warning goes nowhere.
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == INVALID_HANDLE_VALUE || error == nullptr) return;
  WriteText(error, ToWide(line) + L"\r\n");
}

std::string UpperCase(std::string_view text) {
  return MapCase(text, CharUpperBuffW);
}
std::string LowerCase(std::string_view text) {
  return MapCase(text, CharLowerBuffW);
}

std::string NarrowPerCharacter(std::string_view text) {
  // Without WC_NO_BEST_FIT_CHARS Windows writes a look-alike for a character
  // the code page lacks ('v' for U+221A). UTF-8 takes neither flag nor
  // default, and has no one-byte form for any unit but ASCII anyway.
  const bool utf8 = GetACP() == CP_UTF8;
  std::string bytes;
  for (wchar_t unit : ToWide(text)) {
    char narrow[8];
    BOOL used_default = FALSE;
    int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, &unit, 1, narrow,
                                sizeof narrow, nullptr, utf8 ? nullptr : &used_default);
    bytes += n == 1 && !used_default ? narrow[0] : '?';
  }
  return bytes;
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

std::uint64_t NameSeed() {
  LARGE_INTEGER now;
  std::uint64_t ticks =
      QueryPerformanceCounter(&now) ? static_cast<std::uint64_t>(now.QuadPart) : GetTickCount();
  return ticks ^ (std::uint64_t{GetCurrentProcessId()} << 32);
}

namespace {

// Whether Win32 takes `name` for a device (NUL, CON, COM1, also with an
// extension: nul.bin), whichever folder it is in.
bool IsDeviceName(const std::string& name) {
  using IsDosDeviceName = ULONG(NTAPI*)(const wchar_t*);
  static const auto is_device = FromNtdll<IsDosDeviceName>("RtlIsDosDeviceName_U");
  return is_device != nullptr && is_device(ToWide(name).c_str()) != 0;
}

}  // namespace

bool OpenInput(const std::string& path, InputFile* input, Failure* why) {
  PathParts parts = SplitPath(path);
  if (parts.name.empty()) {
    // A path that ends in a separator names a folder or nothing; an empty
    // one names nothing.
    if (path.empty()) return Failed(why, ERROR_FILE_NOT_FOUND);
    DWORD attributes = GetFileAttributesW(win32::Reachable(ToWide(path)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Failed(why);
    return Failed(why, (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Cause::kFolder : Cause::kNotAFile);
  }
  HANDLE folder = OpenFolder(parts.folder, why);
  if (folder == INVALID_HANDLE_VALUE) return false;
  // Shared for reading only: no one may write it, or delete or rename it,
  // while the run reads it. A directory does not open as a file.
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS status = OpenIn(folder, ToWide(parts.name), GENERIC_READ, 0, FILE_SHARE_READ, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE, &handle);
  // A named pipe is a pipe, and a device (through a link, say) is no disk
  // file: only a file on a disk has a size.
  Failure failure;
  if (!NT_SUCCESS(status)) {
    failure = FailureOfStatus(status);
    // A device's name (NUL, COM1, nul.bin), where no file has it: what the
    // user meant is no file on a disk.
    if (failure.cause == Cause::kNoSuchFile && IsDeviceName(parts.name)) {
      failure = {Cause::kNotAFile};
    }
  } else if (GetFileType(handle) != FILE_TYPE_DISK) {
    failure = {Cause::kNotAFile};
  } else if (!IdentityOf(handle, &input->identity)) {
    failure = FailureOf(GetLastError());
  }
  if (failure) {
    if (NT_SUCCESS(status)) CloseHandle(handle);
    CloseHandle(folder);
    *why = failure;
    return false;
  }
  input->file.native = reinterpret_cast<std::intptr_t>(handle);
  input->folder.native = reinterpret_cast<std::intptr_t>(folder);
  input->size = input->identity.size;
  return true;
}

bool InputUnchanged(const InputFile& input) {
  // The share mode keeps every Windows writer out, but not a process that
  // ignores it (a POSIX program beside Wine, another machine on a network
  // drive that does not enforce it); the comparison costs two calls.
  FileIdentity now;
  return IdentityOf(Raw(input.file), &now) && now == input.identity;
}

void CloseInput(InputFile* input) {
  for (File* file : {&input->file, &input->folder}) {
    if (file->is_open()) CloseHandle(Raw(*file));  // read only: nothing pending can fail
    file->native = -1;
  }
}

std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size, Failure* why) {
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
  if (!win32::calls.read(Raw(file), data, chunk, &got, nullptr)) {
    Failed(why);
    return -1;
  }
  return got;
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size, Failure* why) {
  return WriteBytes(Raw(file), data, size, win32::calls.write) || Failed(why);
}

}  // namespace vorcask::platform
