// SPDX-License-Identifier: MIT
// Opening relative to a folder, snapshots, the input, and reads and writes.
#include "platform/posix/files.h"

#include "platform/posix/system.h"

#include <sys/types.h>
#include <unistd.h>

#if VORCASK_LINUX
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "platform/posix/errors.h"
#include "platform/replace_policy.h"

namespace vorcask::platform {
namespace {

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

Timestamp TimestampOf(const timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

Snapshot::Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Snapshot::Kind::kFile;
  if (S_ISDIR(mode)) return Snapshot::Kind::kFolder;
  if (S_ISLNK(mode)) return Snapshot::Kind::kLink;
  return Snapshot::Kind::kOther;
}

#if VORCASK_LINUX && defined(SYS_statx)
// Linux tells the flags a rename depends on in one statx, called directly:
// not every C library wraps it. True when it answered; false, with errno
// set, when it did not.
bool LookWithStatx(int folder, const char* name, Snapshot* snapshot) {
  // STATX_TYPE, STATX_MODE, STATX_UID, STATX_GID, STATX_MTIME,
  // STATX_CTIME, STATX_INO, STATX_SIZE
  constexpr unsigned kWanted = 0x1 | 0x2 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200;
  constexpr int kEmptyPath = 0x1000;  // AT_EMPTY_PATH
  // STATX_ATTR_IMMUTABLE, STATX_ATTR_APPEND, STATX_ATTR_MOUNT_ROOT
  constexpr std::uint64_t kImmutable = 0x10, kAppendOnly = 0x20, kMountRoot = 0x2000;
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
  const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : kEmptyPath);
  if (syscall(SYS_statx, folder, name, flags, kWanted, &buffer) != 0) return false;
  const std::uint64_t attributes = buffer.attributes_mask & buffer.attributes;
  snapshot->kind = KindOf(buffer.mode);
  snapshot->volume = static_cast<std::uint64_t>(makedev(buffer.dev_major, buffer.dev_minor));
  snapshot->index = buffer.inode;
  snapshot->size = buffer.size;
  snapshot->modified = {buffer.modified.seconds, buffer.modified.nanoseconds};
  snapshot->changed = {buffer.changed.seconds, buffer.changed.nanoseconds};
  snapshot->mode = buffer.mode & 07777u;
  snapshot->owner = buffer.uid;
  snapshot->group = buffer.gid;
  snapshot->flags = ((attributes & kImmutable) ? Snapshot::kImmutable : 0u) |
                    ((attributes & kAppendOnly) ? Snapshot::kAppendOnly : 0u) |
                    ((attributes & kMountRoot) ? Snapshot::kMountRoot : 0u);
  return true;
}
#endif

}  // namespace

int OpenIn(int folder, const char* name, int flags, mode_t mode) {
  int fd = -1;
  for (int attempt = 0; attempt < kInterruptions; ++attempt) {
    fd = openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EINTR) break;
  }
  return fd;
}

bool Close(File* file) {
  if (!file->is_open()) return true;
  // After EINTR the descriptor is gone on Linux; retrying could close
  // another one. Report it as a failure instead.
  const bool ok = close(Raw(*file)) == 0;
  file->native = -1;
  return ok;
}

Snapshot SnapshotFrom(const struct stat& st) {
  Snapshot snapshot;
  snapshot.kind = KindOf(st.st_mode);
  snapshot.volume = static_cast<std::uint64_t>(st.st_dev);
  snapshot.index = static_cast<std::uint64_t>(st.st_ino);
  snapshot.size = static_cast<std::uint64_t>(st.st_size);
  snapshot.modified = TimestampOf(ModifiedTime(st, Rank<1>{}));
  snapshot.changed = TimestampOf(ChangeTime(st, Rank<1>{}));
  snapshot.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  snapshot.owner = static_cast<Id>(st.st_uid);
  snapshot.group = static_cast<Id>(st.st_gid);
  return snapshot;
}

bool LookAt(int folder, const char* name, Snapshot* snapshot) {
#if VORCASK_LINUX && defined(SYS_statx)
  if (LookWithStatx(folder, name, snapshot)) return true;
  // A kernel before statx, or a sandbox that forbids it: fstatat tells
  // all but the flags.
  if (errno != ENOSYS && errno != EPERM) return false;
#endif
  struct stat st;
  if ((*name ? fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) : fstat(folder, &st)) != 0) {
    return false;
  }
  *snapshot = SnapshotFrom(st);
  return true;
}

#if VORCASK_LINUX
std::string ProcPath(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return path;
}

bool LeadsTo(const std::string& path, int fd) {
  struct stat via, held;
  return stat(path.c_str(), &via) == 0 && fstat(fd, &held) == 0 && via.st_ino == held.st_ino &&
         via.st_dev == held.st_dev;
}
#endif

PathParts SplitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, name)), std::string(path.substr(name))};
}

bool OpenInput(const std::string& path, InputFile* input, Failure* why) {
  const PathParts parts = SplitPath(path);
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
  } else if (fstat(fd, &st) != 0) {
    failure = FailureOf(errno);
  } else if (!S_ISREG(st.st_mode)) {
    failure = {Cause::kNotAFile};
  }
  if (failure) {
    if (fd >= 0) close(fd);  // read only: nothing pending can fail
    Close(&folder);
    *why = failure;
    return false;
  }
  input->file.native = fd;
  input->folder = folder;
  input->seen = SnapshotFrom(st);
  return true;
}

bool InputUnchanged(const InputFile& input) {
  struct stat st;
  return fstat(Raw(input.file), &st) == 0 && Unwritten(input.seen, SnapshotFrom(st));
}

void CloseInput(InputFile* input) {
  Close(&input->file);  // read only: nothing pending can fail
  Close(&input->folder);
}

std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size, Failure* why) {
  for (int attempt = 0; attempt < kInterruptions; ++attempt) {
    const ssize_t n = read(Raw(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n >= 0) return n;
    if (errno != EINTR) break;
  }
  *why = FailureOf(errno);
  return -1;
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size, Failure* why) {
  int interrupted = 0;
  while (size > 0) {
    const ssize_t n = write(Raw(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n < 0 && errno == EINTR && ++interrupted < kInterruptions) continue;
    if (n < 0) return Failed(why);
    if (n == 0) return Failed(why, ENOSPC);  // no progress: as good as full
    interrupted = 0;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vorcask::platform
