// SPDX-License-Identifier: MIT
#include "platform/win32/look.h"

#include <windows.h>
#include <winternl.h>

#include <string>

#include "platform/pending_image.h"
#include "platform/win32/errors.h"
#include "platform/win32/files.h"
#include "platform/win32/utf16.h"

namespace vorcask::platform {
namespace {

using Kind = Snapshot::Kind;

// What an open of the name through any link, `handle`, shows: only a file
// on a disk may be replaced. A link to a device or a pipe (Wine: to
// /dev/null, to a FIFO) is kOther, refused before anything is written,
// for a rename over it fails at the end.
bool LookThrough(HANDLE handle, const InputFile& input, PendingImage* image, NameFacts* facts,
                 Failure* why) {
  Snapshot& at_name = image->at_name;
  DWORD attributes = 0;
  bool looked = true;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    at_name.kind = Kind::kOther;
  } else if (!SnapshotOf(handle, &at_name, &attributes)) {
    looked = Failed(why);
  } else if (at_name.kind == Kind::kFile) {
    facts->read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    facts->writable = !facts->read_only;
    facts->is_input = SameFile(at_name, input.seen);
    image->old = OldImageOf(attributes);
  }
  if (!CloseHandle(handle) && looked) looked = Failed(why);
  return looked;
}

// Whether a file open somewhere without sharing deletion is the input
// (which this run opened so) rather than another program's: only a look
// at it tells.
bool IsInput(HANDLE folder, const std::wstring& name, const InputFile& input) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status = OpenIn(folder, name, FILE_READ_ATTRIBUTES, 0, kShareAll, FILE_OPEN,
                                 FILE_OPEN_FOR_BACKUP_INTENT, &handle);
  if (!NT_SUCCESS(status)) return false;
  Snapshot existing;
  const bool is_input = SnapshotOf(handle, &existing) && SameFile(existing, input.seen);
  CloseHandle(handle);  // read nothing: nothing pending can fail
  return is_input;
}

// What is at a name that, followed, led nowhere (`status`): nothing at all,
// or a link that leads nowhere, which is replaced like any file. Wine
// answers STATUS_NO_SUCH_FILE for such a link, and a link into a folder
// that is not there STATUS_OBJECT_PATH_NOT_FOUND; Windows answers for a
// link to a missing file as for a missing name, and only the name itself,
// opened as the link it is, tells them apart.
bool LookAtNameItself(HANDLE folder, const std::wstring& name, NTSTATUS status, Kind* kind,
                      Failure* why) {
  if (status == kNoSuchFile || status == kPathNotFound) {
    *kind = Kind::kLink;
    return true;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (status == kNameNotFound) {
    status = OpenIn(folder, name, FILE_READ_ATTRIBUTES, 0, kShareAll, FILE_OPEN,
                    FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT, &handle);
  }
  if (NT_SUCCESS(status)) {
    CloseHandle(handle);  // read nothing: nothing pending can fail
    *kind = Kind::kLink;
  } else if (status == kNameNotFound) {
    *kind = Kind::kNothing;
  } else {
    *why = FailureOfStatus(status);
    return false;
  }
  return true;
}

}  // namespace

// The name is opened through any link, asking for DELETE access while
// sharing everything: that fails when some open handle does not share
// delete, the input's (FILE_SHARE_READ only) under whatever name, or
// another program's on the old image. Either way the name could not be
// replaced. Nothing is opened for writing: that alone can act on what a
// link leads to. On Windows `at_name` is what the name leads to, or kLink
// for a link that leads nowhere.
bool LookAtImageName(const InputFile& input, PendingImage* image, NameFacts* facts, Failure* why) {
  // A colon in the name would make the temporary file a stream of another
  // file, and the image a stream of this one (of the input, for x.bin:s).
  if (image->name.find(':') != std::string::npos) return Failed(why, Cause::kStream);
  facts->other_replaceable = false;
  const HANDLE folder = Raw(image->folder);
  const std::wstring name = ToWide(image->name);
  Snapshot& at_name = image->at_name;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status = OpenIn(folder, name, DELETE | FILE_READ_ATTRIBUTES, 0, kShareAll,
                                 FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, &handle);
  bool looked = true;
  if (NT_SUCCESS(status)) {
    looked = LookThrough(handle, input, image, facts, why);
  } else if (status == kSharingViolation) {
    at_name.kind = Kind::kFile;
    facts->is_input = IsInput(folder, name, input);
    facts->held = !facts->is_input;
  } else if (status == kAccessDenied) {
    at_name.kind = Kind::kFile;
    facts->writable = false;
  } else {
    looked = LookAtNameItself(folder, name, status, &at_name.kind, why);
  }
  facts->leads_to = at_name.kind == Kind::kLink ? Kind::kNothing : at_name.kind;
  facts->name = at_name;
  return looked;
}

Failure RenameRefusal(const File& folder, std::wstring_view name) {
  // A file that no other program holds opens for deletion without sharing.
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status = OpenIn(Raw(folder), std::wstring(name), DELETE, 0, 0, FILE_OPEN,
                                 FILE_OPEN_FOR_BACKUP_INTENT, &handle);
  if (NT_SUCCESS(status)) CloseHandle(handle);
  return {status == kSharingViolation ? Cause::kHeld : Cause::kNoPermission};
}

}  // namespace vorcask::platform
