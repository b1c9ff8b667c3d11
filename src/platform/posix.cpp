// SPDX-License-Identifier: MIT
// The platform on POSIX systems: paths and arguments are bytes, used as
// delivered; case mapping touches ASCII letters only. Linux facilities that
// make the image safer (unnamed temporary files, extended attributes, the
// mount-root flag) are used where they exist, each behind a check, with a
// plain POSIX way where they do not.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/pending_image.h"
#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask::platform {
namespace {

// A folder is held open only to name files relative to it: O_PATH asks no
// permission to read it; O_SEARCH (POSIX 2008) is the same idea elsewhere.
#if defined(O_PATH)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY;
#elif defined(O_SEARCH)
constexpr int kFolderFlags = O_SEARCH | O_DIRECTORY;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;
#endif

constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kGroupBits = 0070;
// The temporary file of a replaced image is made this user's alone, then
// given the old image's mode: made with a wider mode and narrowed later, it
// could be opened by another user in between and read on through that
// descriptor.
constexpr mode_t kPrivateMode = 0600;
// A new image is made as any new file is, with 0666 less the umask, or
// what the folder's default ACL gives: those it is open to from the start
// are those it is open to at the end.
constexpr mode_t kNewFileMode = 0666;

int Descriptor(const File& file) {
  return static_cast<int>(file.native);
}

// --- text ------------------------------------------------------------------

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// its first byte does not start one.
std::size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string MapAscii(std::string_view text, char from, char to) {
  std::string mapped(text);
  for (char& c : mapped) {
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return mapped;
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

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.index = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified = StampOf(ModifiedTime(st, Rank<1>{}));
  identity.changed = StampOf(ChangeTime(st, Rank<1>{}));
  return identity;
}

int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

#if defined(__linux__)
// A file held open, as a path: where /proc is mounted, it reaches the file
// itself, whatever has become of its name since.
std::string ProcPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}
#endif

// --- signals ---------------------------------------------------------------

// A named temporary file, for the signal handler: unlinkat() is
// async-signal-safe, and allocation is not, so its name waits in a fixed
// buffer, relative to the folder that holds it.
char g_pending_name[NAME_MAX + 1];
int g_pending_folder = -1;
volatile std::sig_atomic_t g_pending = 0;

// Every signal whose default action ends the process: those sent from
// outside (SIGTERM, SIGINT, SIGHUP, SIGPWR, the real-time ones, ...) and
// those a crash raises (SIGSEGV, SIGBUS, SIGABRT, ...). SIGKILL cannot be
// caught: only an unnamed temporary file survives nothing after it.
bool EndsTheProcess(int s) {
  switch (s) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
#if defined(SIGINFO)
    case SIGINFO:  // BSD and macOS: ignored by default
#endif
#if defined(SIGTHR)
    case SIGTHR:  // FreeBSD's threads
#endif
#if defined(SIGLIBRT)
    case SIGLIBRT:
#endif
#if !defined(__linux__)
    case SIGIO:  // ends a process on Linux only
#endif
      return false;
    default:
      return true;
  }
}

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
    if (EndsTheProcess(s)) sigaddset(&set, s);  // fails only for a number the system keeps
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
// handler knows of it change together, and while an unnamed file is given
// its name and renamed. (sigprocmask fails only on arguments that are not
// valid.)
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

// The extended attributes that pass to a new image: the access ACL, and the
// user's own attributes. (Security labels are the system's to give a new
// file; trusted attributes are root's.)
#if defined(__linux__)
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
#endif

struct OldImage {
  bool regular = false;  ///< the name leads to an ordinary file, whose metadata passes on
  struct stat st = {};
  bool has_acl = false;
  std::string acl;
  std::vector<std::pair<std::string, std::string>> attributes;
};

#if defined(__linux__)
// Reads the old image's ACL and user attributes. 0, or an errno: ENOENT
// when the path under /proc leads nowhere (no /proc), anything else when
// the ACL cannot be read, without which a new image could be open to more
// people. The list of names comes first: a file with no attributes, the
// usual one, then takes no more calls.
int ReadExtendedAttributes(const AttributeSource& from, OldImage* old) {
  std::string names;
  int error = ReadAttribute(from, nullptr, &names);
  if (error == ENOENT) return error;
  // No list, where the file system keeps none, or will not give it: the
  // ACL is asked for by its name.
  if (error != 0) names.assign(kAccessAcl, sizeof kAccessAcl);
  for (std::size_t at = 0; at < names.size();) {
    std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value;
    if (name == kAccessAcl) {
      error = ReadAttribute(from, kAccessAcl, &old->acl);
      if (error != 0 && !NoSuchAttribute(error)) return error;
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

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}
#endif

#if defined(__linux__)
// Checks that `fd` is the ordinary file that was seen, and reads its
// attributes, through `path` (one under /proc) where given, else through
// the descriptor. 0, or an errno: ESTALE when it is another file.
int ReadIfSame(int fd, const char* path, const struct stat& seen, OldImage* old) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Same(st, seen)) return ESTALE;
  old->st = st;
  return ReadExtendedAttributes({path, fd}, old);
}
#endif

// Reads what passes on from the ordinary file the name led to (`seen`),
// through a descriptor that is checked to be that file. It is opened to be
// read, O_NOFOLLOW and O_NONBLOCK: nothing a link leads to is opened, and a
// FIFO put at the name in between is not waited on. Where that fails (a
// link at the name, an image this user may write but not read), Linux
// holds it with O_PATH, which opens nothing and asks no right to read it,
// and reads its attributes through /proc; without /proc, it is opened to
// be read after all.
bool ReadOldImage(int folder, const char* name, const struct stat& seen, OldImage* old) {
  old->st = seen;
#if defined(__linux__)
  int error;
  int fd = OpenAt(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0) {
    error = ReadIfSame(fd, nullptr, seen, old);
  } else {
    fd = OpenAt(folder, name, O_PATH);
    if (fd < 0) return false;
    error = ReadIfSame(fd, ProcPath(fd).c_str(), seen, old);
    if (error == ENOENT) {
      close(fd);
      fd = OpenAt(folder, name, O_RDONLY | O_NONBLOCK);
      error = fd >= 0 ? ReadIfSame(fd, nullptr, seen, old) : errno;
    }
  }
  if (fd >= 0) close(fd);  // read only: nothing pending can fail
  old->regular = error == 0;
  return old->regular;
#else
  (void)folder;
  (void)name;
  old->regular = true;
  return true;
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
struct Entry {
  mode_t mode = 0;
  uid_t uid = 0;
  std::uint64_t attributes = 0;
};
bool LookAt(int folder, const char* name, Entry* entry) {
#if defined(__linux__) && defined(SYS_statx)
  constexpr unsigned kWanted = 0x1 | 0x2 | 0x8;  // STATX_TYPE, STATX_MODE, STATX_UID
  constexpr int kEmptyPath = 0x1000;             // AT_EMPTY_PATH
  // The start of struct statx, whose layout is the kernel's interface.
  struct {
    std::uint32_t mask, block_size;
    std::uint64_t attributes;
    std::uint32_t links, uid, gid;
    std::uint16_t mode, spare;
    std::uint64_t inode, size, blocks, attributes_mask;
    std::uint8_t rest[256 - 64];
  } buffer = {};
  int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : kEmptyPath);
  if (syscall(SYS_statx, folder, name, flags, kWanted, &buffer) == 0) {
    entry->mode = buffer.mode;
    entry->uid = buffer.uid;
    entry->attributes = buffer.attributes_mask & buffer.attributes;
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
  return true;
}

// What is at the image's name, and whether it may be replaced. The
// refusals look through a link at the name; a dangling link, or one in a
// loop, is simply replaced. What the rename acts on is the name itself.
bool LookAtImageName(int folder, const char* name, const InputFile& input, OldImage* old) {
  struct stat target;
  if (fstatat(folder, name, &target, 0) != 0) {
    if (errno != ENOENT && errno != ELOOP) return false;
  } else if (S_ISDIR(target.st_mode) || SameFile(IdentityOf(target), input.identity) ||
             faccessat(folder, name, W_OK, 0) != 0) {
    return false;
  } else if (S_ISREG(target.st_mode) && !ReadOldImage(folder, name, target, old)) {
    return false;
  }
  // An append-only or immutable folder takes no rename at all. (A folder
  // that is a mount point, the root of a USB stick say, is no hindrance.)
  Entry held, entry;
  if (!LookAt(folder, "", &held) || (held.attributes & (kImmutable | kAppendOnly)) != 0) {
    return false;
  }
  if (!LookAt(folder, name, &entry)) return errno == ENOENT;
  if ((entry.attributes & (kImmutable | kAppendOnly | kMountRoot)) != 0) return false;
  // In a sticky folder (/tmp) only the owner of a file, of the folder, or
  // root may rename over it.
  uid_t me = geteuid();
  return !(held.mode & S_ISVTX) || me == 0 || entry.uid == me || held.uid == me;
}

// The permission bits of `mode` with no class given more than the owner
// has: for an image whose owner changes, so that its old owner, now in the
// group or among the others, gains nothing.
mode_t NoMoreThanTheOwner(mode_t mode) {
  mode_t owner = (mode >> 6) & 07;
  return (mode & 0700) | (mode & (owner << 3)) | (mode & owner);
}

// Gives the new file `fd` what the old image had, in the order that keeps
// each step from undoing the one before, and from opening the file to
// anyone on the way: owner and group (which clear set-ID bits), the ACL
// (whose mask would be widened by a mode set first), then the mode. What
// the file system cannot keep is no reason to fail, unless the new image
// would then be open to someone the old one was not.
bool PassMetadata(int fd, const OldImage& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st.st_uid || now.st_gid != old.st.st_gid) {
    // Root keeps both; a member of the old group keeps the group. Either
    // may be refused: what the file then has is read back below.
    if (fchown(fd, old.st.st_uid, old.st.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st.st_gid) != 0) {
      // Not allowed, or the file system keeps no owner: this user's stay.
    }
    if (fstat(fd, &now) != 0) return false;
  }
  const mode_t made = now.st_mode & 07777;
  mode_t mode = old.st.st_mode & kPermissionBits;
  bool same_group = now.st_gid == old.st.st_gid;
  bool same_owner = now.st_uid == old.st.st_uid;
  // The group's rights must not pass to another group, nor the others' and
  // the group's exceed the old owner's, who is now one of them.
  if (!same_group) mode &= ~kGroupBits;
  if (!same_owner) mode = NoMoreThanTheOwner(mode);
#if defined(__linux__)
  if (old.has_acl) {
    // The ACL names the old group's and owner's rights; its mask bounds
    // the mode's group bits.
    if (!same_group || mode != (old.st.st_mode & kPermissionBits) ||
        fsetxattr(fd, kAccessAcl, old.acl.data(), old.acl.size(), 0) != 0) {
      return false;
    }
  } else if (HasAccessAcl(fd) && fremovexattr(fd, kAccessAcl) != 0) {
    return false;  // an ACL from the folder's default, which the old image did not have
  }
  for (const auto& [name, value] : old.attributes) {
    // Kept where the file system has room for it; losing it opens nothing.
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) continue;
  }
#endif
  // An unnamed file is made with the old image's mode, which then stands
  // unless an ACL has been set since.
  if (made == mode && !old.has_acl) return true;
  if (fchmod(fd, mode) != 0) {
    // A file system without modes (FAT through FUSE) shows one mode for
    // every file: the old image had it too.
    if (fstat(fd, &now) != 0 || (now.st_mode & kPermissionBits & ~mode) != 0) return false;
  }
  return true;
}

// --- the temporary file ----------------------------------------------------

#if defined(__linux__) && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
// Whether the kernel links the file `fd` by its descriptor alone, which
// takes CAP_DAC_READ_SEARCH before Linux 6.10 and, since, only a file this
// process opened. Linking it under a name in `fd` itself, which is no
// folder, fails for that name (ENOTDIR) if the descriptor is accepted, and
// before then (ENOENT) if not: nothing is made either way.
bool LinksByDescriptor(int fd) {
  return linkat(fd, "", fd, "x", AT_EMPTY_PATH) != 0 && errno == ENOTDIR;
}
#endif

// An unnamed file in `folder`, and a second descriptor that it will be
// named by, so that the one it is written through can be closed, and its
// close checked, first: a duplicate where the kernel links by descriptor,
// else a hold through /proc. False where the system has no unnamed files,
// or no way to name one.
bool OpenUnnamed(int folder, mode_t mode, PendingImage* image) {
#if defined(__linux__) && defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  int fd = OpenAt(folder, ".", O_TMPFILE | O_WRONLY, mode);
  if (fd < 0) return false;
  int held = LinksByDescriptor(fd) ? fcntl(fd, F_DUPFD_CLOEXEC, 0)
                                   : OpenAt(AT_FDCWD, ProcPath(fd).c_str(), O_PATH);
  if (held < 0) {
    close(fd);  // empty and unnamed: nothing pending can fail
    return false;
  }
  image->file.native = fd;
  image->held.native = held;
  return true;
#else
  (void)folder;
  (void)mode;
  (void)image;
  return false;
#endif
}

// A new file under a fresh hidden name in `folder`, known to the signal
// handler from the moment it exists. O_EXCL: nothing already there, not
// even a link, is ever opened.
bool OpenNamed(int folder, const std::string& image_name, mode_t mode, PendingImage* image) {
  SignalsBlocked blocked;
  InstallSignalHandlers();
  int fd = -1;
  bool made = TakeFreshName(
      image_name,
      [&](const std::string& name) {
        fd = OpenAt(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0) return NameTaken::kTaken;
        return errno == EEXIST ? NameTaken::kInUse : NameTaken::kFailed;
      },
      &image->temporary_name);
  if (!made) return false;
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
  unlinkat(Descriptor(image->folder), image->temporary_name.c_str(), 0);
  image->temporary_name.clear();
  g_pending = 0;
}

// Gives an unnamed file, held by `held`, a fresh hidden name beside the
// image: by its descriptor, or, where the kernel will not, through /proc.
bool NameUnnamed(PendingImage* image, const File& held) {
#if defined(__linux__) && defined(AT_EMPTY_PATH)
  int folder = Descriptor(image->folder);
  int fd = Descriptor(held);
  std::string proc = ProcPath(fd);
  return TakeFreshName(
      image->name,
      [&](const std::string& name) {
        // Refused by descriptor, whatever the refusal says (ENOENT from the
        // kernel, EPERM or ENOSYS from a sandbox): through /proc.
        int linked = linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
        if (linked != 0 && errno != EEXIST) {
          linked = linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked == 0) return NameTaken::kTaken;
        return errno == EEXIST ? NameTaken::kInUse : NameTaken::kFailed;
      },
      &image->temporary_name);
#else
  (void)image;
  (void)held;
  return false;
#endif
}

}  // namespace

// --- the platform's interface ------------------------------------------------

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

std::vector<std::string> CommandLine(int argc, char** argv) {
  return {argv, argv + argc};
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
  // One write for the whole line, so that lines of processes sharing the
  // standard error stay whole.
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string UpperCase(std::string_view text) {
  return MapAscii(text, 'a', 'A');
}
std::string LowerCase(std::string_view text) {
  return MapAscii(text, 'A', 'a');
}

std::string NarrowPerCharacter(std::string_view text) {
  std::string bytes;
  while (!text.empty()) {
    std::size_t length = Utf8SequenceLength(text);
    // ASCII stands for itself; any other character, and any byte that is
    // not valid UTF-8, counts as one character without a one-byte form.
    bytes += length == 1 ? text[0] : '?';
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return bytes;
}

PathParts SplitPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, name)), std::string(path.substr(name))};
}

std::uint64_t NameSeed() {
#if defined(__linux__)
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

bool OpenInput(const std::string& path, InputFile* input) {
  PathParts parts = SplitPath(path);
  if (parts.name.empty()) return false;
  File folder;
  folder.native = OpenAt(AT_FDCWD, parts.folder.empty() ? "." : parts.folder.c_str(), kFolderFlags);
  if (!folder.is_open()) return false;
  // Looked at before it is opened: opening a FIFO releases a writer that
  // waits for a reader, and opening a device can act on it (a serial
  // port's modem lines). The look after opening is the one that counts.
  // O_NONBLOCK stays set: it changes nothing for an ordinary file, and a
  // file that only claims to be one (/proc/kmsg), or a FIFO put in its
  // place in between, fails at once instead of waiting for ever.
  struct stat st;
  int fd = -1;
  if (fstatat(Descriptor(folder), parts.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
    fd = OpenAt(Descriptor(folder), parts.name.c_str(), O_RDONLY | O_NONBLOCK);
  }
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    Close(&folder);
    return false;
  }
  input->file.native = fd;
  input->folder = folder;
  input->size = static_cast<std::uint64_t>(st.st_size);
  input->identity = IdentityOf(st);
  return true;
}

bool InputUnchanged(const InputFile& input) {
  struct stat st;
  return fstat(Descriptor(input.file), &st) == 0 && IdentityOf(st) == input.identity;
}

void CloseInput(InputFile* input) {
  Close(&input->file);  // read only: nothing pending can fail
  Close(&input->folder);
}

std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = read(Descriptor(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(Descriptor(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Close(File* file) {
  if (!file->is_open()) return true;
  // After EINTR the descriptor is gone on Linux; retrying could close
  // another one. Report it as a failure instead.
  bool ok = close(Descriptor(*file)) == 0;
  file->native = -1;
  return ok;
}

bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image) {
  if (image->state != PendingImage::State::kNone) return false;
  int folder = Descriptor(input.folder);
  std::string name = SplitPath(path).name;
  OldImage old;
  if (name.empty() || !LookAtImageName(folder, name.c_str(), input, &old)) return false;

  image->folder = input.folder;
  image->name = std::move(name);
  // No one can open an unnamed file: a replaced image's may have its mode
  // from the start. A named one is private until its mode is set.
  mode_t unnamed = old.regular ? old.st.st_mode & kPermissionBits : kNewFileMode;
  mode_t named = old.regular ? kPrivateMode : kNewFileMode;
  if (!OpenUnnamed(folder, unnamed, image) && !OpenNamed(folder, image->name, named, image)) {
    return false;
  }
  image->state = PendingImage::State::kOpen;
  if (old.regular && !PassMetadata(Descriptor(image->file), old)) {
    AbandonImage(image);
    return false;
  }
  return true;
}

CommitResult CommitImage(PendingImage* image) {
  if (image->state != PendingImage::State::kOpen) return CommitResult::kReplaceFailed;
  // The close, which can be slow (a network file system writes then) and
  // can fail, comes before an unnamed file has any name: all that SIGKILL
  // can then leave is a name given in the instant before the rename.
  const bool unnamed = image->held.is_open();
  CommitResult result = CommitResult::kCommitted;
  if (!Close(&image->file)) result = CommitResult::kWriteFailed;
  SignalsBlocked blocked;
  if (result == CommitResult::kCommitted && unnamed && !NameUnnamed(image, image->held)) {
    result = CommitResult::kReplaceFailed;
  }
  int folder = Descriptor(image->folder);
  if (result == CommitResult::kCommitted &&
      renameat(folder, image->temporary_name.c_str(), folder, image->name.c_str()) != 0) {
    result = CommitResult::kReplaceFailed;
  }
  Close(&image->held);  // holds nothing that could fail
  if (result == CommitResult::kCommitted) {
    image->temporary_name.clear();
    g_pending = 0;
    image->state = PendingImage::State::kCommitted;
  } else {
    RemoveTemporaryName(image);
    image->state = PendingImage::State::kAbandoned;
  }
  return result;
}

void AbandonImage(PendingImage* image) {
  if (image->state != PendingImage::State::kOpen) return;
  SignalsBlocked blocked;
  Close(&image->file);
  Close(&image->held);
  RemoveTemporaryName(image);
  image->state = PendingImage::State::kAbandoned;
}

}  // namespace vorcask::platform
