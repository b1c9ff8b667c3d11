// SPDX-License-Identifier: MIT
#include "platform/win32/temporary_file.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "platform/temporary_name.h"
#include "platform/win32/console.h"
#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/look.h"
#include "platform/win32/system_calls.h"
#include "platform/win32/utf16.h"

namespace vorcask::platform {
namespace {

// Sets or clears the mark for deletion: the system deletes the file when
// its last handle is closed, however the process ends.
NTSTATUS Mark(HANDLE handle, bool deleted) {
  FILE_DISPOSITION_INFORMATION info = {static_cast<BOOLEAN>(deleted)};
  IO_STATUS_BLOCK status;
  return system_calls.set_information(handle, &status, &info, sizeof info,
                                      FileDispositionInformation);
}

enum class NameNow { kTemporary, kImage, kUnknown };

// Which of its two names the open file has now. A rename can report a
// failure and have happened all the same (a network redirector that loses
// the answer): the file's name tells.
NameNow NameOf(HANDLE handle, std::wstring_view temporary, std::wstring_view image) {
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
  auto is = [&](std::wstring_view other) {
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
  return !NT_SUCCESS(system_calls.query_volume(handle, &status, &info, sizeof info,
                                               FileFsDeviceInformation)) ||
         (info.Characteristics & kRemoteDevice) != 0;
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  if (open()) Discard();
}

// DELETE access, so that the file is renamed and deleted through its
// handle; shared for reading only, so that no other program can delete,
// rename or keep it. Console events wait from before its creation until
// its mark. (TerminateProcess in between leaves it, empty, under its
// name.)
bool TemporaryFile::Create(const File& folder, std::string_view image_name, const OldImage& old,
                           Failure* why) {
  assert(state_ == State::kNone);
  folder_ = folder;
  PrepareRename(image_name);
  const ULONG attributes = old.attributes != 0 ? old.attributes : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = INVALID_HANDLE_VALUE;
  Failure failure = {Cause::kSystem, ERROR_FILE_EXISTS};  // should every name be in use
  NTSTATUS marking = 0;
  bool made;
  {
    ConsoleEventsWait wait;
    made = TakeFreshName(
        image_name,
        [&](const std::string& name) {
          NTSTATUS status = OpenIn(Raw(folder_), ToWide(name), GENERIC_WRITE | DELETE, attributes,
                                   FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &handle);
          if (NT_SUCCESS(status)) return NameTaken::kTaken;
          failure = FailureOfStatus(status);
          if (failure.cause == Cause::kNoPermission) failure = {Cause::kMayNotMakeFiles};
          return status == kNameCollision ? NameTaken::kInUse : NameTaken::kFailed;
        },
        &name_);
    if (made) marking = Mark(handle, true);
  }
  if (!made) {
    *why = failure;
    return false;
  }
  file_ = FileOf(handle);
  if (!NT_SUCCESS(marking)) {
    // Nothing would remove it once the process ends: refuse.
    *why = left_why_ = FailureOfStatus(marking);
    state_ = State::kUnmarked;
    Discard();
    return false;
  }
  remote_ = OnRemoteVolume(handle);
  state_ = State::kMarked;
  return true;
}

// The rename of the file to the image's name in its folder; KeepAtFreeName
// and KeepOver say whether over a file there.
void TemporaryFile::PrepareRename(std::string_view image_name) {
  const std::wstring name = ToWide(image_name);
  const std::size_t bytes =
      offsetof(FILE_RENAME_INFORMATION, FileName) + (name.size() + 1) * sizeof(wchar_t);
  rename_.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto info = reinterpret_cast<FILE_RENAME_INFORMATION*>(rename_.data());
  info->RootDirectory = Raw(folder_);
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
}

// On a local volume a failed write shows in WriteFile, and closing the file
// reports nothing. On a remote one the redirector may still keep data back
// that the server has yet to take; the flush makes it report a failure
// now, while the old image still stands, and not never, or as the file is
// closed under the image's name.
bool TemporaryFile::EndWriting(bool, Failure* why) {
  assert(state_ == State::kMarked);
  if (!remote_) return true;
  return system_calls.flush(Raw(file_)) || Failed(why);
}

bool TemporaryFile::KeepAtFreeName(const std::string& name, Failure* why) {
  return Keep(name, false, why);
}

// No second look, as on POSIX: the rename replaces whatever file has come
// to the name since the first, but none that a program holds open, which
// Windows never renames over.
bool TemporaryFile::KeepOver(const std::string& name, const Snapshot&, const OldImage&,
                             Failure* why) {
  return Keep(name, true, why);
}

// The mark is cleared first: it would go with the file to its new name.
bool TemporaryFile::Keep(const std::string& name, bool replace, Failure* why) {
  assert(state_ == State::kMarked);
  assert(ImageName() == ToWide(name));
  (void)name;
  reinterpret_cast<FILE_RENAME_INFORMATION*>(rename_.data())->ReplaceIfExists = replace;
  bool renamed = false;
  NTSTATUS status;
  {
    ConsoleEventsWait wait;
    status = Mark(Raw(file_), false);
    if (NT_SUCCESS(status)) {
      state_ = State::kUnmarked;
      IO_STATUS_BLOCK io;
      status = system_calls.set_information(Raw(file_), &io, rename_.data(),
                                            static_cast<ULONG>(rename_.size() * sizeof rename_[0]),
                                            FileRenameInformation);
      renamed = NT_SUCCESS(status) || RenamedAfterAll(status);
    }
  }
  if (!renamed) {
    *why = status == kAccessDenied    ? RenameRefusal(folder_, ImageName())
           : status == kNameCollision ? Failure{Cause::kChanged}
                                      : FailureOfStatus(status);
    return false;
  }
  name_.clear();
  state_ = State::kKept;
  return true;
}

// After a rename that failed, while console events wait: should the file
// have the image's name after all, the rename did happen, and a mark would
// delete the new image where the old one is gone. Under its own name it
// is marked again. When its name cannot be told it stays unmarked: a
// left-over temporary file rather than a lost image. True when the rename
// happened.
bool TemporaryFile::RenamedAfterAll(long rename_status) {
  const NameNow now = NameOf(Raw(file_), ToWide(name_), ImageName());
  if (now == NameNow::kImage) return true;
  if (now == NameNow::kUnknown) {
    left_why_ = FailureOfStatus(rename_status);  // where the file is now, only that failure tells
    return false;
  }
  const NTSTATUS marking = Mark(Raw(file_), true);
  if (NT_SUCCESS(marking)) {
    state_ = State::kMarked;
  } else {
    left_why_ = FailureOfStatus(marking);
  }
  return false;
}

std::wstring_view TemporaryFile::ImageName() const {
  auto info = reinterpret_cast<const FILE_RENAME_INFORMATION*>(rename_.data());
  return {info->FileName, info->FileNameLength / sizeof(wchar_t)};
}

bool TemporaryFile::Close(Failure* why) {
  assert(state_ == State::kKept);
  const bool closed = system_calls.close_handle(Raw(file_)) != 0;
  if (!closed) Failed(why);
  file_.native = -1;
  return closed;
}

// Marked for deletion, the file is gone once its handle is closed.
// Unmarked, it stays under its name, which is told: deleting it by name
// instead could remove what another program put there.
void TemporaryFile::Discard() {
  assert(open());
  CloseHandle(Raw(file_));  // the image is not kept: nothing that could fail matters
  file_.native = -1;
  if (state_ == State::kUnmarked) left_behind_ = name_;
  name_.clear();
  state_ = State::kDiscarded;
}

}  // namespace vorcask::platform
