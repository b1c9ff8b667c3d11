// SPDX-License-Identifier: MIT
// Opening relative to a folder, snapshots, the input, and reads and writes.
#include "platform/win32/files.h"

#include "platform/replace_policy.h"
#include "platform/win32/errors.h"
#include "platform/win32/paths.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/utf16.h"

namespace vorcask::platform {
namespace {

// ReadFile and WriteFile count in DWORD; stay well inside it.
constexpr std::size_t kMaxTransfer = 1u << 30;

// A FILETIME's count of 100 ns since 1601.
Timestamp TimestampOf(std::uint64_t ticks) {
  return {static_cast<std::int64_t>(ticks / 10'000'000),
          static_cast<std::int64_t>(ticks % 10'000'000 * 100)};
}

// Whether Win32 takes `name` for a device (NUL, CON, COM1, also with an
// extension: nul.bin), whichever folder it is in.
bool IsDeviceName(const std::string& name) {
  using IsDosDeviceName = ULONG(NTAPI*)(const wchar_t*);
  static const auto is_device = FromNtdll<IsDosDeviceName>("RtlIsDosDeviceName_U");
  return is_device != nullptr && is_device(ToWide(name).c_str()) != 0;
}

}  // namespace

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
  return system_calls.create(handle, access | SYNCHRONIZE, &object, &status, nullptr, attributes,
                             share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                             0);
}

bool SnapshotOf(HANDLE handle, Snapshot* snapshot, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  snapshot->kind = folder ? Snapshot::Kind::kFolder : Snapshot::Kind::kFile;
  snapshot->volume = info.dwVolumeSerialNumber;
  snapshot->index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  snapshot->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  snapshot->modified = TimestampOf((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                   info.ftLastWriteTime.dwLowDateTime);
  snapshot->changed = TimestampOf(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart));
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return true;
}

bool WriteBytes(HANDLE handle, const void* data, std::size_t size, decltype(&WriteFile) write) {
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

bool OpenInput(const std::string& path, InputFile* input, Failure* why) {
  PathParts parts = SplitPath(path);
  if (parts.name.empty()) {
    // A path that ends in a separator names a folder or nothing; an empty
    // one names nothing.
    if (path.empty()) return Failed(why, ERROR_FILE_NOT_FOUND);
    DWORD attributes = GetFileAttributesW(Reachable(ToWide(path)).c_str());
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
  } else if (!SnapshotOf(handle, &input->seen)) {
    failure = FailureOf(GetLastError());
  }
  if (failure) {
    if (NT_SUCCESS(status)) CloseHandle(handle);
    CloseHandle(folder);
    *why = failure;
    return false;
  }
  input->file = FileOf(handle);
  input->folder = FileOf(folder);
  return true;
}

bool InputUnchanged(const InputFile& input) {
  // The share mode keeps every Windows writer out, but not a process that
  // ignores it (a POSIX program beside Wine, another machine on a network
  // drive that does not enforce it); the comparison costs two calls.
  Snapshot now;
  return SnapshotOf(Raw(input.file), &now) && Unwritten(input.seen, now);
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
  if (!system_calls.read(Raw(file), data, chunk, &got, nullptr)) {
    Failed(why);
    return -1;
  }
  return got;
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size, Failure* why) {
  return WriteBytes(Raw(file), data, size, system_calls.write) || Failed(why);
}

}  // namespace vorcask::platform
