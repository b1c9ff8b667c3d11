// SPDX-License-Identifier: MIT
// The platform on POSIX systems: paths and arguments are bytes, used as
// delivered; case mapping touches ASCII letters only. Linux facilities that
// make the image safer (unnamed temporary files, extended attributes, the
// mount-root flag) are used where they exist, each behind a check, with a
// plain POSIX way where they do not. What a replace decides is not made
// here (replace_policy.h): this file gathers the facts and carries out the
// answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// Linux's own facilities: unnamed files, statx, extended attributes, /proc
// and getrandom. A build with VORCASK_PLAIN_POSIX leaves them out, so that
// the ways of macOS and the BSDs run, and are tested, on Linux too.
#if defined(__linux__) && !defined(VORCASK_PLAIN_POSIX)
#define VORCASK_LINUX 1
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#else
#define VORCASK_LINUX 0
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/pending_image.h"
#include "platform/platform.h"
#include "platform/posix_policy.h"
#include "platform/replace_policy.h"
#include "rules/text.h"

namespace vorcask::platform {
namespace {

// A folder is held open only to name files relative to it: O_SEARCH
// (POSIX 2008; macOS, and musl, where it is O_PATH) asks no permission to
// read it, and neither does Linux's O_PATH, which glibc does not call so.
#if defined(O_SEARCH)
constexpr int kFolderFlags = O_SEARCH | O_DIRECTORY;
#elif defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;
#endif

int Raw(const File& file) {
  return static_cast<int>(file.native);
}

// errno as a Failure.
Failure FailureOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return {Cause::kNoSuchFile};
    case EISDIR:
      return {Cause::kFolder};
    case EACCES:
    case EPERM:
      return {Cause::kNoPermission};
    case ENOSPC:
    case EDQUOT:
      return {Cause::kDiskFull};
    case EFBIG:
      return {Cause::kFileSizeLimit};
    case EROFS:
      return {Cause::kReadOnlyFileSystem};
    case ENAMETOOLONG:
      return {Cause::kNameTooLong};
    case EIO:
      return {Cause::kIo};
    case ENOMEM:
      return {Cause::kNoMemory};
    default:
      return {Cause::kSystem, static_cast<std::uint32_t>(error)};
  }
}

// Records why, from errno or as given, and fails.
bool Failed(Failure* why, int error = errno) {
  *why = FailureOf(error);
  return false;
}
bool Failed(Failure* why, Cause cause) {
  *why = {cause};
  return false;
}

// --- files -----------------------------------------------------------------

// The times of a struct stat, wherever the system keeps them: POSIX 2008's
// st_mtim, or macOS's st_mtimespec. The higher rank is tried first, for
// systems that define one name as the other.
template <int N>
struct Rank : Rank<N - 1> {};
template <>
struct Rank<0> {};
template <typename Stat>
auto ModifiedTime(const Stat& st, Rank<1>) -> decltype(st.st_mtim) {
  return st.st_mtim;
}
template <typename Stat>
auto ModifiedTime(const Stat& st, Rank<0>) -> decltype(st.st_mtimespec) {
  return st.st_mtimespec;
}
template <typename Stat>
auto ChangeTime(const Stat& st, Rank<1>) -> decltype(st.st_ctim) {
  return st.st_ctim;
}
template <typename Stat>
auto ChangeTime(const Stat& st, Rank<0>) -> decltype(st.st_ctimespec) {
  return st.st_ctimespec;
}

Timestamp StampOf(const timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

FileIdentity IdentityFrom(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified = StampOf(ModifiedTime(st, Rank<1>{}));
  identity.changed = StampOf(ChangeTime(st, Rank<1>{}));
  return identity;
}

// Opens `name` in `folder`, never as the controlling terminal, never
// passed on to a program started later.
int OpenIn(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool Close(File* file) {
  if (!file->is_open()) return true;
  // After EINTR the descriptor is gone on Linux; retrying could close
  // another one. Report it as a failure instead.
  bool ok = close(Raw(*file)) == 0;
  file->native = -1;
  return ok;
}

#if VORCASK_LINUX
bool Same(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// A file held open, as a path: where /proc is mounted, it reaches the file
// itself, whatever has become of its name since.
std::string ProcPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

// Whether `path` under /proc leads to the file held by `fd`. A /proc that
// is no procfs (a tmpfs of links, mounted over it in a namespace) leads
// anywhere.
bool LeadsTo(const std::string& path, int fd) {
  struct stat via, held;
  return stat(path.c_str(), &via) == 0 && fstat(fd, &held) == 0 && Same(via, held);
}
#endif

// --- signals ---------------------------------------------------------------

// A named temporary file, for the signal handler: unlinkat() is
// async-signal-safe, and allocation is not, so its name waits in a fixed
// buffer, relative to the folder that holds it.
char g_pending_name[NAME_MAX + 1];
int g_pending_folder = -1;
volatile std::sig_atomic_t g_pending = 0;

int LastSignal() {
#if defined(SIGRTMAX)
  return SIGRTMAX;
#else
  return NSIG - 1;
#endif
}

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s <= LastSignal(); ++s) {
    if (EndsTheProcess(s)) sigaddset(&set, s);  // fails only for a number the C library keeps
  }
  return set;
}

extern "C" void RemovePendingAndDie(int signal_number) {
  if (g_pending) unlinkat(g_pending_folder, g_pending_name, 0);
  // The default action is back, and the signal is held until the handler
  // returns: then it ends the process, as it would have, so that a shell
  // or make sees it. (A fault raises its signal again on return.)
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

// Holds the cleanup signals back while a temporary file's name and what the
// handler knows of it change together, and while the image is put in
// place. (sigprocmask fails only on arguments that are not valid.)
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set = CleanupSignals();
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Once, with the signals blocked, and only for a named temporary file. A
// signal that was ignored when the program started (nohup, a background
// job) stays ignored.
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action = {};
  action.sa_handler = RemovePendingAndDie;
  action.sa_mask = CleanupSignals();
  for (int s = 1; s <= LastSignal(); ++s) {
    if (!EndsTheProcess(s)) continue;
    struct sigaction old;
    if (sigaction(s, &action, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(s, &old, nullptr);
  }
}

// --- what a replaced image has ---------------------------------------------

struct OldImage {
  bool regular = false;  ///< the name leads to an ordinary file, whose metadata passes on
  struct stat st = {};
  bool has_acl = false;
  std::string acl;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The extended attributes that pass to a new image: the access ACL, and the
// user's own attributes. (Security labels are the system's to give a new
// file; trusted attributes are root's.)
#if VORCASK_LINUX
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kUserPrefix[] = "user.";

// Where an attribute is read from: a path (one under /proc/self/fd, which
// reaches a file held by O_PATH without opening it), or else a descriptor.
struct AttributeSource {
  const char* path = nullptr;
  int fd = -1;
};

// Reads one attribute, or the list of names (name null). 0, or an errno.
int ReadAttribute(const AttributeSource& from, const char* name, std::string* value) {
  auto read = [&](char* data, std::size_t size) {
    if (from.path)
      return name ? getxattr(from.path, name, data, size) : listxattr(from.path, data, size);
    return name ? fgetxattr(from.fd, name, data, size) : flistxattr(from.fd, data, size);
  };
  for (;;) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) return errno;
    value->resize(static_cast<std::size_t>(size));
    if (size == 0) return 0;
    ssize_t got = read(value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew in between
  }
}

bool NoSuchAttribute(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether the file `fd` has an access ACL (one inherited from its folder's
// default, say). Reading the list of names changes nothing; removing one
// that is not there would still write to the file system's journal.
bool HasAccessAcl(int fd) {
  std::string names;
  int error = ReadAttribute({nullptr, fd}, nullptr, &names);
  if (error != 0) return !NoSuchAttribute(error);  // unknown: try to remove it
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    if (std::strcmp(names.c_str() + at, kAccessAcl) == 0) return true;
  }
  return false;
}

// Reads the old image's ACL and user attributes. 0, or an errno: ENOENT
// when the path under /proc leads nowhere (no /proc), anything else when
// the ACL cannot be read, without which a new image could be open to more
// people. The list of names comes first: a file with no attributes, the
// usual one, then takes no more calls.
int ReadExtendedAttributes(const AttributeSource& from, OldImage* old) {
  std::string names;
  int error = ReadAttribute(from, nullptr, &names);
  if (error == ENOENT) return error;
  // A file system that keeps no attributes (EOPNOTSUPP) or will not list
  // them: the ACL is asked for by its name.
  const bool listed = error == 0;
  if (!listed) names.assign(kAccessAcl, sizeof kAccessAcl);
  for (std::size_t at = 0; at < names.size();) {
    std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value;
    if (name == kAccessAcl) {
      error = ReadAttribute(from, kAccessAcl, &old->acl);
      // Once listed, the ACL is there: only its removal in between
      // (ENODATA) makes it none. Not listed, it is none where the file
      // system keeps no attributes at all.
      const bool none = error == ENODATA || (!listed && NoSuchAttribute(error));
      if (error != 0 && !none) return error;
      old->has_acl = error == 0;
    } else if (name.rfind(kUserPrefix, 0) == 0 && ReadAttribute(from, name.c_str(), &value) == 0) {
      // The user's own attributes are kept where they can be read (that
      // takes the right to read the file): losing one opens the image to
      // nobody.
      old->attributes.emplace_back(std::move(name), std::move(value));
    }
  }
  return 0;
}

// Checks that `fd` is the ordinary file that was seen, and reads its
// attributes, through `path` (one under /proc) where given, else through
// the descriptor. 0, or an errno: ESTALE when it is another file.
int ReadIfSame(int fd, const char* path, const struct stat& seen, OldImage* old) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Same(st, seen)) return ESTALE;
  // A path that leads elsewhere is no way to this file: as if there were no
  // /proc.
  if (path != nullptr && !LeadsTo(path, fd)) return ENOENT;
  old->st = st;
  return ReadExtendedAttributes({path, fd}, old);
}
#endif

// Reads what passes on from the ordinary file the name led to (`seen`),
// through a descriptor that is checked to be that file. 0, or an errno:
// ESTALE when another file has come to the name, anything else when its
// ACL cannot be read. It is opened to be read, O_NOFOLLOW and O_NONBLOCK:
// nothing a link leads to is opened, and a FIFO put at the name in between
// is not waited on. Where that fails (a link at the name, an image this
// user may write but not read), Linux holds it with O_PATH, which opens
// nothing and asks no right to read it, and reads its attributes through
// /proc; without /proc, it is opened to be read after all.
int ReadOldImage(int folder, const char* name, const struct stat& seen, OldImage* old) {
  old->st = seen;
  old->regular = true;
#if VORCASK_LINUX
  int error;
  int fd = OpenIn(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0) {
    error = ReadIfSame(fd, nullptr, seen, old);
  } else {
    fd = OpenIn(folder, name, O_PATH);
    if (fd < 0) return errno;
    error = ReadIfSame(fd, ProcPath(fd).c_str(), seen, old);
    if (error == ENOENT) {
      close(fd);
      fd = OpenIn(folder, name, O_RDONLY | O_NONBLOCK);
      error = fd >= 0 ? ReadIfSame(fd, nullptr, seen, old) : errno;
    }
  }
  if (fd >= 0) close(fd);  // read only: nothing pending can fail
  return error;
#else
  (void)folder;
  (void)name;
  return 0;
#endif
}

// What a rename over a name depends on, of the file at `name` in `folder`
// itself (the folder for ""), not of what a link there leads to: its
// mode, its owner, and the attributes that keep a rename from putting a
// new file there: the file system's immutable and append-only flags, and
// the mount-root flag of a file bind-mounted over the name, as containers
// do. Linux tells all of it in one statx, called directly: not every C
// library wraps it. False, with errno set, when there is nothing to look at.
enum : std::uint64_t {
  kImmutable = 0x10,    // STATX_ATTR_IMMUTABLE
  kAppendOnly = 0x20,   // STATX_ATTR_APPEND
  kMountRoot = 0x2000,  // STATX_ATTR_MOUNT_ROOT
};
// Which file a name holds, and what it is now. A chmod, a chown, an ACL
// set or a write moves its change time, which is in whole seconds on some
// file systems: the mode and the owners are compared as well.
struct Stamp {
  std::uint64_t device = 0, inode = 0;
  std::uint32_t mode = 0, uid = 0, gid = 0;
  std::int64_t changed_seconds = 0, changed_nanoseconds = 0;
  bool operator==(const Stamp& o) const {
    return device == o.device && inode == o.inode && mode == o.mode && uid == o.uid &&
           gid == o.gid && changed_seconds == o.changed_seconds &&
           changed_nanoseconds == o.changed_nanoseconds;
  }
  bool operator!=(const Stamp& o) const { return !(*this == o); }
};

Stamp StampFrom(const struct stat& st) {
  const Timestamp changed = StampOf(ChangeTime(st, Rank<1>{}));
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_mode),
          static_cast<std::uint32_t>(st.st_uid),
          static_cast<std::uint32_t>(st.st_gid),
          changed.seconds,
          changed.nanoseconds};
}

struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  std::uint64_t attributes = 0;
  Stamp stamp;
};
bool LookAt(int folder, const char* name, Entry* entry) {
#if VORCASK_LINUX && defined(SYS_statx)
  // STATX_TYPE, STATX_MODE, STATX_UID, STATX_GID, STATX_CTIME, STATX_INO
  constexpr unsigned kWanted = 0x1 | 0x2 | 0x8 | 0x10 | 0x80 | 0x100;
  constexpr int kEmptyPath = 0x1000;  // AT_EMPTY_PATH
  // struct statx, whose layout is the kernel's interface.
  struct Time {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::int32_t spare;
  };
  struct {
    std::uint32_t mask, block_size;
    std::uint64_t attributes;
    std::uint32_t links, uid, gid;
    std::uint16_t mode, spare;
    std::uint64_t inode, size, blocks, attributes_mask;
    Time accessed, born, changed, modified;
    std::uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
    std::uint8_t rest[256 - 144];
  } buffer = {};
  int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : kEmptyPath);
  if (syscall(SYS_statx, folder, name, flags, kWanted, &buffer) == 0) {
    entry->mode = buffer.mode;
    entry->uid = buffer.uid;
    entry->attributes = buffer.attributes_mask & buffer.attributes;
    entry->stamp = {static_cast<std::uint64_t>(makedev(buffer.dev_major, buffer.dev_minor)),
                    buffer.inode,
                    buffer.mode,
                    buffer.uid,
                    buffer.gid,
                    buffer.changed.seconds,
                    buffer.changed.nanoseconds};
    return true;
  }
  // A kernel before statx, or a sandbox that forbids it: fstatat tells
  // all but the attributes.
  if (errno != ENOSYS && errno != EPERM) return false;
#endif
  struct stat st;
  if ((*name ? fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) : fstat(folder, &st)) != 0) {
    return false;
  }
  entry->mode = st.st_mode;
  entry->uid = st.st_uid;
  entry->stamp = StampFrom(st);
  return true;
}

// Whether anything at `name` in `folder` can be renamed over: a rename of
// the name onto itself, which changes nothing where it is allowed, is
// refused where a sandbox lets no file be renamed or removed (Landlock
// without REMOVE_FILE). Found before anything is written, that refusal
// leaves nothing behind; found at the end, it would leave the temporary
// file, which the same sandbox keeps from being removed.
bool RenamesRefused(int folder, const char* name) {
  return renameat(folder, name, folder, name) != 0;
}

}  // namespace

struct PendingImage::Native {
  OldImage old;  ///< what passes on from a replaced image
  /// Nothing was at the name: an unnamed file is linked straight to it.
  bool name_free = false;
  /// What was at the name itself, for the look again before the rename.
  Stamp name_stamp;
  /// A second descriptor of an unnamed file, through which it is given its
  /// name at the end, once `file` is closed.
  File held;
};

void PendingImage::NativeDeleter::operator()(Native* part) const {
  delete part;
}

namespace {

// --- the temporary file ----------------------------------------------------

// How an unnamed file is given a name at the end.
enum class Linking {
  kByDescriptor,  ///< linkat(fd, "", ..., AT_EMPTY_PATH)
  kThroughProc,   ///< linkat of /proc/self/fd/N, following it
  kNone,          ///< not at all: hard links are refused
};

#if VORCASK_LINUX && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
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
#endif

// An unnamed file in `folder`, and a second descriptor that it will be
// named by, so that the one it is written through can be closed, and its
// close checked, first: a duplicate where the kernel links by descriptor,
// else a hold through /proc, checked to be the file itself. False where
// the system has no unnamed files, or no way to name one.
bool OpenUnnamed(int folder, mode_t mode, PendingImage* image) {
#if VORCASK_LINUX && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  int fd = OpenIn(folder, ".", O_TMPFILE | O_WRONLY, mode);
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
  image->file.native = fd;
  image->native->held.native = held;
  return true;
#else
  (void)folder;
  (void)mode;
  (void)image;
  return false;
#endif
}

// A new file under a fresh temporary name in `folder`, known to the signal
// handler from the moment it exists. O_EXCL: nothing already there, not
// even a link, is ever opened.
bool OpenNamed(int folder, mode_t mode, PendingImage* image, Failure* why) {
  SignalsBlocked blocked;
  InstallSignalHandlers();
  int fd = -1;
  int error = EEXIST;  // should every name be in use
  bool made = TakeFreshName(
      image->name,
      [&](const std::string& name) {
        fd = OpenIn(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return NameTaken::kTaken;
        error = errno;
        return errno == EEXIST ? NameTaken::kInUse : NameTaken::kFailed;
      },
      &image->temporary_name);
  // Where a file could not be made for want of a right, it is the folder's.
  if (!made && (error == EACCES || error == EPERM)) return Failed(why, Cause::kMayNotMakeFiles);
  if (!made) return Failed(why, error);
  std::memcpy(g_pending_name, image->temporary_name.c_str(), image->temporary_name.size() + 1);
  g_pending_folder = folder;
  g_pending = 1;
  image->file.native = fd;
  return true;
}

// With the cleanup signals blocked: the temporary file's name goes, and
// the handler forgets it.
void RemoveTemporaryName(PendingImage* image) {
  if (image->temporary_name.empty()) return;
  unlinkat(Raw(image->folder), image->temporary_name.c_str(), 0);
  image->temporary_name.clear();
  g_pending = 0;
}

// Links the unnamed file held by `held` as `name` in `folder`: by its
// descriptor, or, where the kernel will not (ENOENT before Linux 6.10, or
// what a sandbox says: EPERM, ENOSYS), through /proc, once that is seen
// to lead to the file itself. False, with errno set, when it cannot.
bool LinkUnnamed(int held, int folder, const char* name) {
#if VORCASK_LINUX && defined(AT_EMPTY_PATH)
  if (linkat(held, "", folder, name, AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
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

// Gives an unnamed file a fresh temporary name beside the image.
bool NameUnnamed(PendingImage* image, Failure* why) {
  const int held = Raw(image->native->held);
  const int folder = Raw(image->folder);
  int error = EEXIST;
  bool named = TakeFreshName(
      image->name,
      [&](const std::string& name) {
        if (LinkUnnamed(held, folder, name.c_str())) return NameTaken::kTaken;
        error = errno;
        return errno == EEXIST ? NameTaken::kInUse : NameTaken::kFailed;
      },
      &image->temporary_name);
  return named || Failed(why, error);
}

// Renames `from` to `to` in `folder` where nothing is at `to`, and fails
// with EEXIST where something is: Linux's RENAME_NOREPLACE, called
// directly, as not every C library wraps it; elsewhere, or where the file
// system or a sandbox refuses it (one that lets nothing be removed refuses
// every rename), a link, which never replaces a name, and the old name's
// removal; on a file system without hard links, a look just before a
// plain rename.
bool RenameOntoFreeName(int folder, const char* from, const char* to) {
#if VORCASK_LINUX && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, folder, from, folder, to, kNoReplace) == 0) return true;
  if (errno == EEXIST) return false;
#endif
  if (linkat(folder, from, folder, to, 0) == 0) {
    // Should the removal be refused (a sandbox that removes nothing), the
    // temporary name stays beside the whole image.
    unlinkat(folder, from, 0);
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

// Whether the image's name still holds what was looked at before anything
// was written: the same entry, and, for an old image that passes on what
// it has, that same file as it was read (its mode, owners and ACL are
// what the new image's were decided from). Another file come to the name,
// or the old image's mode or ACL changed in the meantime, would get an
// image decided for something else. Each look is compared with one made
// the same way: a statx that a layer beneath emulates (qemu-user, where
// the kernel refuses it) need not tell the times as a stat does.
bool StillAsLookedAt(const PendingImage& image) {
  const PendingImage::Native& native = *image.native;
  const int folder = Raw(image.folder);
  const char* name = image.name.c_str();
  if (native.old.regular && !S_ISLNK(native.name_stamp.mode)) {
    struct stat now;
    return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           StampFrom(now) == StampFrom(native.old.st);
  }
  Entry now;
  if (!LookAt(folder, name, &now) || now.stamp != native.name_stamp) return false;
  struct stat target;
  return !native.old.regular ||
         (fstatat(folder, name, &target, 0) == 0 && StampFrom(target) == StampFrom(native.old.st));
}

// --- what passes on ----------------------------------------------------------

// Gives the new file `fd` what the old image had, in the order that keeps
// each step from undoing the one before, and from opening the file to
// anyone on the way: owner and group (which clear set-ID bits), the ACL
// (whose mask would be widened by a mode set first), then the mode. What
// the file system cannot keep is no reason to fail, unless the new image
// would then be open to someone the old one was not.
bool PassMetadata(int fd, const OldImage& old, Failure* why) {
  struct stat now;
  if (fstat(fd, &now) != 0) return Failed(why);
  if (now.st_uid != old.st.st_uid || now.st_gid != old.st.st_gid) {
    // Root keeps both; a member of the old group keeps the group. Either
    // may be refused: what the file then has is read back below.
    if (fchown(fd, old.st.st_uid, old.st.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st.st_gid) != 0) {
      // Not allowed, or the file system keeps no owner: this user's stay.
    }
    if (fstat(fd, &now) != 0) return Failed(why);
  }
  const ModeChoice choice = NewImageMode(old.st.st_mode, {old.st.st_uid, old.st.st_gid},
                                         {now.st_uid, now.st_gid}, old.has_acl);
  if (choice.refused) return Failed(why, Cause::kAclCannotPass);
  const auto mode = static_cast<mode_t>(choice.mode);
#if VORCASK_LINUX
  if (old.has_acl) {
    if (fsetxattr(fd, kAccessAcl, old.acl.data(), old.acl.size(), 0) != 0) return Failed(why);
  } else if (HasAccessAcl(fd) && fremovexattr(fd, kAccessAcl) != 0 && !NoSuchAttribute(errno)) {
    return Failed(why);  // an ACL from the folder's default, which the old image did not have
  }
  for (const auto& [name, value] : old.attributes) {
    // Kept where the file system has room for it; losing it opens nothing.
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) continue;
  }
#endif
  // An unnamed file is made with the old image's mode, which then stands
  // unless an ACL has been set since.
  if ((now.st_mode & 07777) == mode && !old.has_acl) return true;
  if (fchmod(fd, mode) != 0) {
    // A file system without modes (FAT through FUSE) shows one mode for
    // every file: the old image had it too.
    const int error = errno;
    if (fstat(fd, &now) != 0 || (now.st_mode & kPermissionBits & ~mode) != 0) {
      return Failed(why, error);
    }
  }
  return true;
}

}  // namespace

// --- the steps of a pending image ---------------------------------------------

bool LookAtImageName(const InputFile& input, PendingImage* image, NameFacts* facts, Failure* why) {
  using Kind = NameFacts::Kind;
  image->native.reset(new PendingImage::Native);
  const int folder = Raw(image->folder);
  const char* name = image->name.c_str();
  facts->runner = geteuid();
  // What the name leads to, through links. A dangling link, or one in a
  // loop, is simply replaced: what the rename acts on is the name itself.
  struct stat target;
  if (fstatat(folder, name, &target, 0) == 0) {
    facts->kind = S_ISDIR(target.st_mode)   ? Kind::kFolder
                  : S_ISREG(target.st_mode) ? Kind::kFile
                                            : Kind::kOther;
    facts->is_input = SameFile(IdentityFrom(target), input.identity);
    facts->writable = faccessat(folder, name, W_OK, AT_EACCESS) == 0;
    if (facts->kind == Kind::kFile && facts->writable && !facts->is_input) {
      int error = ReadOldImage(folder, name, target, &image->native->old);
      if (error == ESTALE) return Failed(why, Cause::kChanged);
      facts->attributes_unreadable = error != 0;
    }
  } else if (errno != ENOENT && errno != ELOOP) {
    return Failed(why);
  }
  Entry held, entry;
  if (!LookAt(folder, "", &held)) return Failed(why);
  facts->folder_fixed = (held.attributes & (kImmutable | kAppendOnly)) != 0;
  facts->folder_sticky = (held.mode & S_ISVTX) != 0;
  facts->folder_owner = held.uid;
  if (LookAt(folder, name, &entry)) {
    facts->taken = true;
    facts->fixed = (entry.attributes & (kImmutable | kAppendOnly)) != 0;
    facts->mount_point = (entry.attributes & kMountRoot) != 0;
    facts->owner = entry.uid;
    facts->renames_refused = RenamesRefused(folder, name);
    image->native->name_stamp = entry.stamp;
  } else if (errno != ENOENT) {
    return Failed(why);
  }
  image->native->name_free = !facts->taken;
  return true;
}

bool MakeTemporaryFile(PendingImage* image, const NameFacts&, Failure* why) {
  const OldImage& old = image->native->old;
  const int folder = Raw(image->folder);
  const auto unnamed_mode = static_cast<mode_t>(CreationMode(old.regular, old.st.st_mode, true));
  if (OpenUnnamed(folder, unnamed_mode, image)) return true;
  const auto named_mode = static_cast<mode_t>(CreationMode(old.regular, old.st.st_mode, false));
  return OpenNamed(folder, named_mode, image, why);
}

bool PassOn(PendingImage* image, Failure* why) {
  const OldImage& old = image->native->old;
  return !old.regular || PassMetadata(Raw(image->file), old, why);
}

bool EndWriting(PendingImage* image, Failure* why) {
#if VORCASK_LINUX
  // Renamed over what is at the name, the new image is written back within
  // the rename on ext4 and btrfs, so that a crash cannot leave it empty
  // there: tens of milliseconds for 100 MiB, in which SIGKILL would leave
  // the temporary file's name. Started now, while an unnamed file has no
  // name, that writing is under way by the time of the rename, which then
  // has nothing to wait for. (No fsync: nothing waits for the disk.)
  if (!image->native->name_free) sync_file_range(Raw(image->file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  // The close, which can be slow (a network file system writes then) and
  // can fail, comes before an unnamed file has any name.
  return Close(&image->file) || Failed(why);
}

bool PutInPlace(PendingImage* image, Failure* why) {
  PendingImage::Native& native = *image->native;
  const int folder = Raw(image->folder);
  const char* name = image->name.c_str();
  SignalsBlocked blocked;
  // Nothing may have come to a name that was free: a new image takes it
  // only as long as no one else has.
  if (native.name_free) {
    if (native.held.is_open()) {
      // Linked straight to its name, as cp makes a file: no temporary
      // name, no rename.
      if (LinkUnnamed(Raw(native.held), folder, name)) return true;
      return errno == EEXIST ? Failed(why, Cause::kChanged) : Failed(why);
    }
    if (!RenameOntoFreeName(folder, image->temporary_name.c_str(), name)) {
      return errno == EEXIST ? Failed(why, Cause::kChanged) : Failed(why);
    }
    image->temporary_name.clear();
    g_pending = 0;
    return true;
  }
  // What was decided at the look holds only for what was looked at.
  if (!StillAsLookedAt(*image)) return Failed(why, Cause::kChanged);
  if (native.held.is_open() && !NameUnnamed(image, why)) return false;
  if (renameat(folder, image->temporary_name.c_str(), folder, name) != 0) {
    Failed(why);
    // The name an unnamed file was given here goes again, with the signals
    // still blocked; a named file's goes with the rest of it.
    if (native.held.is_open()) RemoveTemporaryName(image);
    return false;
  }
  image->temporary_name.clear();
  g_pending = 0;
  return true;
}

bool Release(PendingImage* image, Failure*) {
  Close(&image->native->held);  // holds nothing that could fail
  return true;
}

void RemoveTemporaryFile(PendingImage* image) {
  SignalsBlocked blocked;
  Close(&image->file);
  Close(&image->native->held);
  RemoveTemporaryName(image);
}

// --- the platform's interface ------------------------------------------------

std::string SystemMessage(std::uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

void PrepareProcess() {
  // A standard output whose reader has gone, and a file-size limit, then
  // make write() fail (EPIPE, EFBIG), as any other failed write does.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // Started with a standard descriptor closed, the program would be given
  // it for a file it opens, and a message would go into the input or the
  // image. /dev/null holds the place.
  // One poll tells of all three: POLLNVAL for each that is closed.
  pollfd standard[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(standard, 3, 0) < 0) return;
  for (const pollfd& p : standard) {
    if ((p.revents & POLLNVAL) == 0) continue;
    int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != p.fd) close(null);  // not the lowest free: leave it
  }
}

bool RawCommandLine(std::string*) {
  return false;
}

void ShowMessage(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ShowWarning(std::string_view line) {
  // One write for the line and its end, so that lines of processes sharing
  // the standard error stay whole; and nothing allocated, so that a line
  // can be shown when memory has run out.
  static char end_of_line = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end_of_line, 1}};
  iovec* rest = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = writev(STDERR_FILENO, rest, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto written = static_cast<std::size_t>(n);
    for (; count > 0 && written >= rest->iov_len; ++rest, --count) written -= rest->iov_len;
    if (count > 0) {
      rest->iov_base = static_cast<char*>(rest->iov_base) + written;
      rest->iov_len -= written;
    }
  }
}

std::string UpperCase(std::string_view text) {
  return AsciiUpperCase(text);
}
std::string LowerCase(std::string_view text) {
  return AsciiLowerCase(text);
}
std::string NarrowPerCharacter(std::string_view text) {
  return NarrowUtf8PerCharacter(text);
}

PathParts SplitPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, name)), std::string(path.substr(name))};
}

std::uint64_t NameSeed() {
#if VORCASK_LINUX
  // The kernel's random bytes, in one call: the clock, read through the
  // vDSO, would cost its first use there and two page faults.
  std::uint64_t seed;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    return seed;
#endif
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
         (static_cast<std::uint64_t>(getpid()) << 40);
}

bool OpenInput(const std::string& path, InputFile* input, Failure* why) {
  PathParts parts = SplitPath(path);
  if (parts.name.empty()) {
    // A path that ends in a separator names a folder or nothing; an empty
    // one names nothing.
    struct stat st;
    if (path.empty()) return Failed(why, ENOENT);
    if (stat(path.c_str(), &st) != 0) return Failed(why);
    return Failed(why, S_ISDIR(st.st_mode) ? Cause::kFolder : Cause::kNotAFile);
  }
  File folder;
  folder.native = OpenIn(AT_FDCWD, parts.folder.empty() ? "." : parts.folder.c_str(), kFolderFlags);
  if (!folder.is_open()) return Failed(why);
  // Looked at before it is opened: opening a FIFO releases a writer that
  // waits for a reader, and opening a device can act on it (a serial
  // port's modem lines). The look after opening is the one that counts.
  // O_NONBLOCK stays set: it changes nothing for an ordinary file, and a
  // file that only claims to be one (/proc/kmsg), or a FIFO put in its
  // place in between, fails at once instead of waiting for ever.
  struct stat st;
  int fd = -1;
  Failure failure;
  if (fstatat(Raw(folder), parts.name.c_str(), &st, 0) != 0) {
    failure = FailureOf(errno);
  } else if (!S_ISREG(st.st_mode)) {
    failure = {S_ISDIR(st.st_mode) ? Cause::kFolder : Cause::kNotAFile};
  } else if ((fd = OpenIn(Raw(folder), parts.name.c_str(), O_RDONLY | O_NONBLOCK)) < 0) {
    failure = FailureOf(errno);
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure = {Cause::kNotAFile};
  }
  if (failure) {
    if (fd >= 0) close(fd);
    Close(&folder);
    *why = failure;
    return false;
  }
  input->file.native = fd;
  input->folder = folder;
  input->size = static_cast<std::uint64_t>(st.st_size);
  input->identity = IdentityFrom(st);
  return true;
}

bool InputUnchanged(const InputFile& input) {
  struct stat st;
  return fstat(Raw(input.file), &st) == 0 && IdentityFrom(st) == input.identity;
}

void CloseInput(InputFile* input) {
  Close(&input->file);  // read only: nothing pending can fail
  Close(&input->folder);
}

std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size, Failure* why) {
  for (;;) {
    ssize_t n = read(Raw(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n >= 0) return n;
    if (errno != EINTR) {
      *why = FailureOf(errno);
      return -1;
    }
  }
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size, Failure* why) {
  while (size > 0) {
    ssize_t n = write(Raw(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(why);
    if (n == 0) return Failed(why, ENOSPC);  // no progress: as good as full
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vorcask::platform
