// SPDX-License-Identifier: MIT
// The temporary file of an image on POSIX: made unnamed where the system
// can (Linux's O_TMPFILE), else under a fresh hidden name beside the
// image; then kept, under the image's name, or discarded.
#ifndef VORCASK_PLATFORM_POSIX_TEMPORARY_FILE_H_
#define VORCASK_PLATFORM_POSIX_TEMPORARY_FILE_H_

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/old_image.h"

namespace vorcask::platform {

/// One temporary file, from its making to its end:
///
///   kNone       nothing is made: file_ and held_ are closed, name_ empty.
///   kUnnamed    an unnamed file in folder_, which no ending of the
///               process, SIGKILL included, can leave behind: written
///               through file_ until EndWriting closes it; held_ is a second
///               descriptor of it, which gives it a name at the end.
///   kNamed      a file under the hidden name name_ in folder_, which every
///               signal that ends the process removes (RemoveOnSignal):
///               written through file_ until EndWriting closes it; held_ is
///               closed. An unnamed file comes to this state just before
///               it replaces an old image.
///   kKept       it is the image, under the image's name; name_ is empty,
///               and held_ is closed by Close.
///   kDiscarded  its descriptors are closed and it is gone.
///
/// kKept and kDiscarded are final. A name that could not be removed, in
/// any state, is kept in left_behind_, with the reason. The destructor
/// discards a file still in kUnnamed or kNamed.
class TemporaryFile {
 public:
  enum class State { kNone, kUnnamed, kNamed, kKept, kDiscarded };

  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  /// kNone. Makes the file in `folder` (borrowed) for the image
  /// `image_name`, with the mode that CreationMode gives for `old`. False,
  /// with *why, when it cannot; nothing is then made.
  bool Create(const File& folder, std::string_view image_name, const OldImage& old, Failure* why);

  /// kUnnamed or kNamed, the whole image written. Closes the file it was
  /// written through: false, with *why, when the system reports a failed
  /// write. `replacing`: it is to replace what is at the image's name, and
  /// its writing back to the disk is begun now, so that the rename need
  /// not wait for it (ext4 and btrfs write a replacing file back within
  /// the rename).
  bool EndWriting(bool replacing, Failure* why);

  /// After EndWriting. Puts the file at `name`, which was free, only while
  /// nothing is there: false, with *why (kChanged when something has come),
  /// when it cannot.
  bool KeepAtFreeName(const std::string& name, Failure* why);

  /// After EndWriting. Puts the file over `name`, in one rename, only while
  /// the name holds what was looked at (`at_name`, and `old`, when an old
  /// image passes on): false, with *why (kChanged when it does not), when
  /// it cannot. The name then holds what it held, but for one case: a file
  /// that came to the name as the two traded names, and could not trade
  /// back, is left under the hidden name (left_behind), and the image,
  /// kKept, has the name.
  bool KeepOver(const std::string& name, const Snapshot& at_name, const OldImage& old,
                Failure* why);

  /// kKept. Closes what is still open; nothing of it can fail on POSIX.
  bool Close(Failure* why);

  /// kUnnamed or kNamed. Closes the file and removes it.
  void Discard();

  bool made() const { return state_ != State::kNone; }
  /// Made, and neither kept nor discarded.
  bool open() const { return state_ == State::kUnnamed || state_ == State::kNamed; }
  /// The file the image is written through, until EndWriting.
  const File& file() const { return file_; }
  /// A name in the folder that could not be removed, or "", and why.
  const std::string& left_behind() const { return left_behind_; }
  const Failure& left_why() const { return left_why_; }

 private:
  bool CreateUnnamed(std::uint32_t mode);
  bool CreateNamed(std::uint32_t mode, Failure* why);
  bool GiveHiddenName(Failure* why);
  void RemoveWhatTheOpenMade(const std::string& name);
  /// What an exchange with what is at the image's name gave: kKept, the
  /// image is under its name; kRefused, what was there is there again;
  /// kOtherSetAside, another file had come to the name and could not
  /// trade back: the image is under its name all the same (kKept), and the
  /// other file under the hidden one (left_behind_); kNotAtAll, the
  /// system trades no names.
  enum class Exchanged { kKept, kRefused, kOtherSetAside, kNotAtAll };
  Exchanged Exchange(const std::string& name, const Snapshot& at_name, const OldImage& old,
                     Failure* why);
  void RemoveName();

  State state_ = State::kNone;
  File folder_;
  std::string image_name_;
  File file_;
  File held_;
  std::string name_;
  std::string left_behind_;
  Failure left_why_;
};

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_TEMPORARY_FILE_H_
