// SPDX-License-Identifier: MIT
#include "platform/posix/temporary_file.h"

#include "platform/posix/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if VORCASK_LINUX
#include <sys/syscall.h>
#endif

#include <cassert>
#include <cerrno>

#include "platform/posix/errors.h"
#include "platform/posix/files.h"
#include "platform/posix/look.h"
#include "platform/posix/signals.h"
#include "platform/replace_policy.h"
#include "platform/temporary_name.h"

namespace vorcask::platform {
namespace {

#if VORCASK_LINUX && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
constexpr bool kUnnamedFiles = true;

// How an unnamed file is given a name at the end.
enum class Linking {
  kByDescriptor,  ///< linkat(fd, "", ..., AT_EMPTY_PATH)
  kThroughProc,   ///< linkat of /proc/self/fd/N, following it
  kNone,          ///< not at all: hard links are refused
};

// How the kernel will link the file `fd`. By its descriptor alone takes
// CAP_DAC_READ_SEARCH before Linux 6.10 and, since, only a file this
// process opened: linking it under a name in `fd` itself, which is no
// folder, fails for that name (ENOTDIR) if the descriptor is accepted, and
// before then (ENOENT) if not. A plain link under `fd` fails for the same
// reason (ENOTDIR) wherever links are made at all, and otherwise with what
// a sandbox that forbids them says (EPERM, ENOSYS). Nothing is made.
Linking HowToLink(int fd) {
  if (linkat(fd, "", fd, "x", AT_EMPTY_PATH) != 0 && errno == ENOTDIR)
    return Linking::kByDescriptor;
  if (linkat(fd, "x", fd, "x", 0) != 0 && errno == ENOTDIR) return Linking::kThroughProc;
  return Linking::kNone;
}
#else
constexpr bool kUnnamedFiles = false;
#endif

// Links the unnamed file held by `held` as `name` in `folder`: by its
// descriptor, or, where the kernel will not (ENOENT before Linux 6.10, or
// what a sandbox says: EPERM, ENOSYS), through /proc, once that is seen
// to lead to the file itself. False, with errno set, when it cannot.
bool LinkUnnamed(int held, int folder, const char* name) {
#if VORCASK_LINUX && defined(AT_EMPTY_PATH)
  if (linkat(held, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  // Only a refusal of the link by descriptor has another way; what the
  // folder answers (EEXIST, ENOSPC, ...) it would answer again.
  if (errno != ENOENT && errno != EPERM && errno != EACCES && errno != ENOSYS) return false;
  const std::string proc = ProcPath(held);
  if (!LeadsTo(proc, held)) {
    errno = ENOENT;
    return false;
  }
  return linkat(AT_FDCWD, proc.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0;
#else
  (void)held;
  (void)folder;
  (void)name;
  errno = ENOSYS;
  return false;
#endif
}

// Renames `from` to `to` in `folder` where nothing is at `to`, and fails
// with EEXIST where something is: Linux's RENAME_NOREPLACE, called
// directly, as not every C library wraps it; elsewhere, or where the file
// system or a sandbox refuses it (one that lets nothing be removed refuses
// every rename), a link, which never replaces a name, and the old name's
// removal, which sets *left when it fails; on a file system without hard
// links, a look just before a plain rename.
bool RenameOntoFreeName(int folder, const char* from, const char* to, int* left) {
#if VORCASK_LINUX && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, folder, from, folder, to, kNoReplace) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  if (linkat(folder, from, folder, to, 0) == 0) {
    if (unlinkat(folder, from, 0) != 0) *left = errno;
    return true;
  }
  if (errno == EEXIST) return false;
  struct stat st;
  if (fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(folder, from, folder, to) == 0;
}

// A name that the image found taken at the end: a file came there during
// the run.
bool FailedToTake(Failure* why) {
  return errno == EEXIST ? Failed(why, Cause::kChanged) : Failed(why);
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  if (open()) Discard();
}

bool TemporaryFile::Create(const File& folder, std::string_view image_name, const OldImage& old,
                           Failure* why) {
  assert(state_ == State::kNone);
  folder_ = folder;
  image_name_ = image_name;
  const bool replacing = old.file.kind == Snapshot::Kind::kFile;
  if (CreateUnnamed(CreationMode(replacing, old.file.mode, true))) return true;
  return CreateNamed(CreationMode(replacing, old.file.mode, false), why);
}

// An unnamed file, and a second descriptor that it will be named by, so
// that the one it is written through can be closed, and its close
// checked, first: a duplicate where the kernel links by descriptor, else
// a hold through /proc, checked to be the file itself. False where the
// system has no unnamed files, or no way to name one.
bool TemporaryFile::CreateUnnamed(std::uint32_t mode) {
  if (!kUnnamedFiles) return false;
#if VORCASK_LINUX && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  const int fd = OpenIn(Raw(folder_), ".", O_TMPFILE | O_WRONLY, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  int held = -1;
  switch (HowToLink(fd)) {
    case Linking::kByDescriptor:
      held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      break;
    case Linking::kThroughProc:
      held = OpenIn(AT_FDCWD, ProcPath(fd).c_str(), O_PATH);
      if (held >= 0 && !LeadsTo(ProcPath(held), fd)) {
        close(held);
        held = -1;
      }
      break;
    case Linking::kNone:
      break;
  }
  if (held < 0) {
    close(fd);  // empty and unnamed: nothing pending can fail
    return false;
  }
  file_.native = fd;
  held_.native = held;
  state_ = State::kUnnamed;
  return true;
#else
  (void)mode;
  return false;
#endif
}

// Under a fresh hidden name, known to the signal handler from the moment
// it exists. O_EXCL: nothing already there, not even a link, is ever
// opened.
bool TemporaryFile::CreateNamed(std::uint32_t mode, Failure* why) {
  SignalsBlocked blocked;
  CleanUpOnSignals(Cleanup::kAll);
  int fd = -1;
  int error = EEXIST;  // should every name be in use
  const bool made = TakeFreshName(
      image_name_,
      [&](const std::string& name) {
        fd = OpenIn(Raw(folder_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                    static_cast<mode_t>(mode));
        if (fd >= 0) return NameTaken::kTaken;
        error = errno;
        if (errno == EEXIST) return NameTaken::kInUse;
        RemoveWhatTheOpenMade(name);
        return NameTaken::kFailed;
      },
      &name_);
  // Where a file could not be made for want of a right, it is the folder's.
  if (!made && (error == EACCES || error == EPERM)) return Failed(why, Cause::kMayNotMakeFiles);
  if (!made) return Failed(why, error);
  RemoveOnSignal(Raw(folder_), name_.c_str());
  file_.native = fd;
  state_ = State::kNamed;
  return true;
}

// A refusal to open a file for writing can come after the file was made
// (a Landlock sandbox that handles the writing of files, and not their
// making): the empty file of this user's that the failed open left at the
// fresh name is removed, or told, as any name that cannot be.
void TemporaryFile::RemoveWhatTheOpenMade(const std::string& name) {
  if (errno != EACCES && errno != EPERM) return;
  const int error = errno;
  struct stat st;
  if (fstatat(Raw(folder_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == 0 && st.st_uid == geteuid() && unlinkat(Raw(folder_), name.c_str(), 0) != 0) {
    left_behind_ = name;
    left_why_ = FailureOf(errno);
  }
  errno = error;
}

bool TemporaryFile::EndWriting(bool replacing, Failure* why) {
  assert(open());
#if VORCASK_LINUX
  // Started now, while an unnamed file has no name, the writing back is
  // under way by the time of the rename, which then has nothing to wait
  // for: SIGKILL in a rename that waited would leave the hidden name (see
  // bench/README.md). No fsync: nothing waits for the disk.
  if (replacing) sync_file_range(Raw(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)replacing;
#endif
  // The close, which can be slow (a network file system writes then) and
  // can fail, comes before an unnamed file has any name.
  return platform::Close(&file_) || Failed(why);
}

bool TemporaryFile::KeepAtFreeName(const std::string& name, Failure* why) {
  assert(open() && !file_.is_open());
  SignalsBlocked blocked;
  const int folder = Raw(folder_);
  if (state_ == State::kUnnamed) {
    // Linked straight to its name, as cp makes a file: no temporary name,
    // no rename.
    if (!LinkUnnamed(Raw(held_), folder, name.c_str())) return FailedToTake(why);
    state_ = State::kKept;
    return true;
  }
  int left = 0;
  if (!RenameOntoFreeName(folder, name_.c_str(), name.c_str(), &left)) return FailedToTake(why);
  ForgetOnSignal();
  if (left != 0) {
    // A sandbox that lets nothing be removed: the hidden name stays, a
    // second name of the whole image.
    left_behind_ = name_;
    left_why_ = FailureOf(left);
  }
  name_.clear();
  state_ = State::kKept;
  return true;
}

bool TemporaryFile::KeepOver(const std::string& name, const Snapshot& at_name, const OldImage& old,
                             Failure* why) {
  assert(open() && !file_.is_open());
  SignalsBlocked blocked;
  const int folder = Raw(folder_);
  // The hidden name comes first, so that the last look comes as close to
  // the rename as it can. An unnamed file loses it again, with the
  // signals still blocked, should the rename not come.
  const bool unnamed = state_ == State::kUnnamed;
  if (unnamed && !GiveHiddenName(why)) return false;
  auto fail = [&] {
    if (unnamed) {
      RemoveName();
      state_ = State::kUnnamed;
    }
    return false;
  };
  const Exchanged exchanged = Exchange(name, at_name, old, why);
  if (exchanged == Exchanged::kKept) return true;
  if (exchanged == Exchanged::kRefused) return fail();
  if (exchanged == Exchanged::kOtherSetAside) return false;  // kKept, all the same
  // What was decided at the look holds only for what was looked at. (A
  // file that comes to the name between this look and the rename is
  // replaced: the manual says so.)
  if (!NameStillAsLookedAt(folder, name.c_str(), at_name, old)) {
    Failed(why, Cause::kChanged);
    return fail();
  }
  if (renameat(folder, name_.c_str(), folder, name.c_str()) != 0) {
    Failed(why);
    return fail();
  }
  ForgetOnSignal();
  name_.clear();
  state_ = State::kKept;
  return true;
}

// Where the system can (Linux's RENAME_EXCHANGE), the file and what is at
// the image's name trade names in one step, and only then is what came
// out looked at: no moment is left in which another file could come to the
// name unseen. What came out goes when it is what was looked at, and
// trades back when it is not.
TemporaryFile::Exchanged TemporaryFile::Exchange(const std::string& name, const Snapshot& at_name,
                                                 const OldImage& old, Failure* why) {
#if VORCASK_LINUX && defined(SYS_renameat2)
  constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE
  const int folder = Raw(folder_);
  auto exchange = [&] {
    return syscall(SYS_renameat2, folder, name_.c_str(), folder, name.c_str(), kExchange) == 0;
  };
  if (!exchange()) {
    // A file system or a sandbox without it: the plain rename after a look.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
      return Exchanged::kNotAtAll;
    }
    // Nothing at the name any more.
    if (errno == ENOENT) Failed(why, Cause::kChanged);
    if (errno != ENOENT) Failed(why);
    return Exchanged::kRefused;
  }
  // The image is under its name; the hidden one holds what was there.
  ForgetOnSignal();
  if (NameStillAsLookedAt(folder, name_.c_str(), at_name, old)) {
    if (unlinkat(folder, name_.c_str(), 0) != 0) {
      left_behind_ = name_;  // the old image, whole
      left_why_ = FailureOf(errno);
    }
    name_.clear();
    state_ = State::kKept;
    return Exchanged::kKept;
  }
  if (exchange()) {
    RemoveOnSignal(folder, name_.c_str());
    Failed(why, Cause::kChanged);
    return Exchanged::kRefused;
  }
  // The other file cannot trade back: the image keeps the name, and the
  // other file stays under the hidden one, which the run tells as it
  // fails.
  left_behind_ = name_;
  left_why_ = {Cause::kChanged};
  name_.clear();
  state_ = State::kKept;
  Failed(why, Cause::kChanged);
  return Exchanged::kOtherSetAside;
#else
  (void)name;
  (void)at_name;
  (void)old;
  (void)why;
  return Exchanged::kNotAtAll;
#endif
}

// With the signals blocked: a fresh hidden name beside the image, for an
// unnamed file that is to replace one. It has the name only while the
// signals are blocked, but for those a call or a fault raises in the
// process itself.
bool TemporaryFile::GiveHiddenName(Failure* why) {
  CleanUpOnSignals(Cleanup::kRaisedWithin);
  int error = EEXIST;
  const bool named = TakeFreshName(
      image_name_,
      [&](const std::string& name) {
        if (LinkUnnamed(Raw(held_), Raw(folder_), name.c_str())) return NameTaken::kTaken;
        error = errno;
        return errno == EEXIST ? NameTaken::kInUse : NameTaken::kFailed;
      },
      &name_);
  if (!named) return Failed(why, error);
  RemoveOnSignal(Raw(folder_), name_.c_str());
  state_ = State::kNamed;
  return true;
}

bool TemporaryFile::Close(Failure*) {
  assert(state_ == State::kKept);
  platform::Close(&held_);  // holds nothing that could fail
  return true;
}

void TemporaryFile::Discard() {
  assert(open());
  SignalsBlocked blocked;
  platform::Close(&file_);
  platform::Close(&held_);
  RemoveName();
  state_ = State::kDiscarded;
}

// With the signals blocked: the hidden name goes, and the handler forgets
// it. A name that cannot go is told.
void TemporaryFile::RemoveName() {
  if (name_.empty()) return;
  if (unlinkat(Raw(folder_), name_.c_str(), 0) != 0 && errno != ENOENT) {
    left_behind_ = name_;
    left_why_ = FailureOf(errno);
  }
  ForgetOnSignal();
  name_.clear();
}

}  // namespace vorcask::platform
