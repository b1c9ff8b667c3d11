// SPDX-License-Identifier: MIT
// The temporary file of an image on Windows: made under a fresh hidden
// name beside the image and marked for deletion at once, so that the
// system itself removes it however the process ends; then kept, under the
// image's name, by a rename through its handle, or discarded.
#ifndef VORCASK_PLATFORM_WIN32_TEMPORARY_FILE_H_
#define VORCASK_PLATFORM_WIN32_TEMPORARY_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/old_image.h"

namespace vorcask::platform {

/// One temporary file, from its making to its end:
///
///   kNone       nothing is made: file_ is closed, name_ empty.
///   kMarked     a file under the hidden name name_ in folder_, open as
///               file_, marked for deletion: it goes as file_ closes, at
///               any end of the process, TerminateProcess included. It is
///               written through file_; no other program can open it
///               without sharing delete, so none can keep it or take its
///               name.
///   kUnmarked   the same, but its mark could not be set (as it was made,
///               or again after a rename that failed), or its name after
///               such a rename could not be told: it stays under name_
///               once closed, and left_why_ says why.
///   kKept       it is the image, under the image's name, still open as
///               file_ until Close; name_ is empty.
///   kDiscarded  file_ is closed; the file is gone, or left under the
///               name in left_behind_.
///
/// Whenever it exists unmarked on purpose (from its creation until the
/// mark, and from clearing the mark until the rename has given it the
/// image's name or it is marked again), console events wait
/// (ConsoleEventsWait), and it never stays unmarked but in kUnmarked.
/// kKept and kDiscarded are final. The destructor discards a file still
/// in kMarked or kUnmarked.
class TemporaryFile {
 public:
  enum class State { kNone, kMarked, kUnmarked, kKept, kDiscarded };

  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  /// kNone. Makes the file in `folder` (borrowed) for the image
  /// `image_name`, with what passes on from `old`, and prepares its rename
  /// to `image_name`. False, with *why, when it cannot: nothing is then
  /// made, or, where the mark could not be set, the file is left under its
  /// name (left_behind): deleting it by name could remove what another
  /// program put there.
  bool Create(const File& folder, std::string_view image_name, const OldImage& old, Failure* why);

  /// kMarked, the whole image written. On a remote volume, flushes what
  /// the system keeps back: false, with *why, when that write fails.
  bool EndWriting(bool replacing, Failure* why);

  /// After EndWriting. Renames the file to `name`, the image's name given
  /// to Create, which was free, only while nothing is there: false, with
  /// *why (kChanged when something has come), when it cannot.
  bool KeepAtFreeName(const std::string& name, Failure* why);

  /// After EndWriting. Renames the file over `name`, the image's name
  /// given to Create. Windows renames over a file only while no program
  /// holds it open: false, with *why (kHeld when one does), when it
  /// cannot. The name then holds what it held.
  bool KeepOver(const std::string& name, const Snapshot& at_name, const OldImage& old,
                Failure* why);

  /// kKept. Closes the file under its name: false, with *why, when the
  /// system reports a failed write only then.
  bool Close(Failure* why);

  /// kMarked or kUnmarked. Closes the file: marked, it goes.
  void Discard();

  State state() const { return state_; }
  bool made() const { return state_ != State::kNone; }
  /// Made, and neither kept nor discarded.
  bool open() const { return state_ == State::kMarked || state_ == State::kUnmarked; }
  /// The file the image is written through.
  const File& file() const { return file_; }
  /// Its hidden name in the folder, while it has one.
  const std::string& name() const { return name_; }
  /// A name in the folder that the file was left under, or "", and why.
  const std::string& left_behind() const { return left_behind_; }
  const Failure& left_why() const { return left_why_; }

 private:
  void PrepareRename(std::string_view image_name);
  bool Keep(const std::string& name, bool replace, Failure* why);
  bool RenamedAfterAll(long rename_status);
  std::wstring_view ImageName() const;

  State state_ = State::kNone;
  File folder_;
  File file_;
  std::string name_;
  /// The FILE_RENAME_INFORMATION that puts the file under the image's
  /// name, made before the file is: nothing is left to build between
  /// clearing the mark and the rename.
  std::vector<std::uint64_t> rename_;
  bool remote_ = false;  ///< on a remote volume: flushed by EndWriting
  std::string left_behind_;
  Failure left_why_;
};

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_TEMPORARY_FILE_H_
