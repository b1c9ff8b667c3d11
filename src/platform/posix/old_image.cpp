// SPDX-License-Identifier: MIT
// Reading what passes on from an old image, and passing it on.
#include "platform/posix/old_image.h"

#include "platform/posix/system.h"

#include <sys/stat.h>
#include <unistd.h>

#if VORCASK_LINUX
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/pending_image.h"
#include "platform/posix/errors.h"
#include "platform/posix/files.h"
#include "platform/replace_policy.h"

namespace vorcask::platform {
namespace {

#if VORCASK_LINUX
// The extended attributes that pass to a new image: the access ACL, and the
// user's own attributes. (Security labels are the system's to give a new
// file; trusted attributes are root's.)
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kUserPrefix[] = "user.";

// Where an attribute is read from: a path (one under /proc/self/fd, which
// reaches a file held by O_PATH without opening it), or else a descriptor.
struct AttributeSource {
  const char* path = nullptr;
  int fd = -1;
};

// How many times an attribute that grew between the look at its size and
// its fetch (ERANGE) is asked for again. One that grows every time, as a
// file system may answer for ever, is one that keeps changing.
constexpr int kGrowths = 8;

// Reads one attribute, or the list of names (name null). 0, or an errno:
// ERANGE when it kept growing.
int ReadAttribute(const AttributeSource& from, const char* name, std::string* value) {
  auto read = [&](char* data, std::size_t size) {
    if (from.path)
      return name ? getxattr(from.path, name, data, size) : listxattr(from.path, data, size);
    return name ? fgetxattr(from.fd, name, data, size) : flistxattr(from.fd, data, size);
  };
  for (int attempt = 0; attempt < kGrowths; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return errno;
    value->resize(static_cast<std::size_t>(size));
    if (size == 0) return 0;
    const ssize_t got = read(value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew in between
  }
  return ERANGE;
}

bool NoSuchAttribute(int error) {
  return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether the file `fd` has an access ACL (one inherited from its folder's
// default, say). Reading the list of names changes nothing; removing one
// that is not there would still write to the file system's journal.
bool HasAccessAcl(int fd) {
  std::string names;
  const int error = ReadAttribute({nullptr, fd}, nullptr, &names);
  if (error != 0) return !NoSuchAttribute(error);  // unknown: try to remove it
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    if (std::strcmp(names.c_str() + at, kAccessAcl) == 0) return true;
  }
  return false;
}

// What ReadExtendedAttributes gives for an ACL that cannot be read: no
// errno, for the errno says why the read failed, and this that it did.
constexpr int kUnreadableAcl = -1;

// Reads the old image's ACL and user attributes. 0, an errno (ENOENT when
// the path under /proc leads nowhere, no /proc; ERANGE when they keep
// changing as they are read), or kUnreadableAcl for an ACL that cannot be
// read, without which a new image could be open to more people. The list
// of names comes first: a file with no attributes, the usual one, then
// takes no more calls.
int ReadExtendedAttributes(const AttributeSource& from, OldImage* old) {
  std::string names;
  int error = ReadAttribute(from, nullptr, &names);
  if (error == ENOENT || error == ERANGE) return error;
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
      if (error == ERANGE) return error;
      if (error != 0 && !none) return kUnreadableAcl;
      old->has_acl = error == 0;
    } else if (name.rfind(kUserPrefix, 0) == 0) {
      // The user's own attributes are kept where they can be read (that
      // takes the right to read the file): losing one opens the image to
      // nobody.
      error = ReadAttribute(from, name.c_str(), &value);
      if (error == ERANGE) return error;
      if (error == 0) old->attributes.emplace_back(std::move(name), std::move(value));
    }
  }
  return 0;
}

// Checks that `fd` is the ordinary file that was seen, and reads its
// attributes, through `path` (one under /proc) where given, else through
// the descriptor. 0, or an errno: ESTALE when it is another file, and
// those of ReadExtendedAttributes.
int ReadIfSame(int fd, const char* path, const Snapshot& seen, OldImage* old) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ESTALE;
  const Snapshot now = SnapshotFrom(st);
  if (now.volume != seen.volume || now.index != seen.index) return ESTALE;
  // A path that leads elsewhere is no way to this file: as if there were no
  // /proc.
  if (path != nullptr && !LeadsTo(path, fd)) return ENOENT;
  old->file = now;
  return ReadExtendedAttributes({path, fd}, old);
}
#endif

}  // namespace

// It is opened to be read, O_NOFOLLOW and O_NONBLOCK: nothing a link leads
// to is opened, and a FIFO put at the name in between is not waited on.
// Where that fails (a link at the name, an image this user may write but
// not read), Linux holds it with O_PATH, which opens nothing and asks no
// right to read it, and reads its attributes through /proc; without
// /proc, it is opened to be read after all.
bool ReadOldImage(int folder, const char* name, const Snapshot& seen, OldImage* old, Failure* why) {
  old->file = seen;
#if VORCASK_LINUX
  int error;
  int fd = OpenIn(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0) {
    error = ReadIfSame(fd, nullptr, seen, old);
  } else {
    fd = OpenIn(folder, name, O_PATH);
    error = fd >= 0 ? ReadIfSame(fd, ProcPath(fd).c_str(), seen, old) : errno;
    if (fd >= 0 && error == ENOENT) {
      close(fd);
      fd = OpenIn(folder, name, O_RDONLY | O_NONBLOCK);
      error = fd >= 0 ? ReadIfSame(fd, nullptr, seen, old) : errno;
    }
  }
  if (fd >= 0) close(fd);  // read only: nothing pending can fail
  switch (error) {
    case 0:
      return true;
    // Gone, or another file at the name (a link in a loop now), or
    // attributes that change as they are read.
    case ESTALE:
    case ENOENT:
    case ELOOP:
    case ERANGE:
      return Failed(why, Cause::kChanged);
    case kUnreadableAcl:
      return Failed(why, Cause::kAclUnreadable);
    default:
      return Failed(why, error);
  }
#else
  (void)folder;
  (void)name;
  (void)why;
  return true;
#endif
}

bool SameAcl(int folder, const char* name, const OldImage& old) {
  OldImage now;
  Failure ignored;
  return ReadOldImage(folder, name, old.file, &now, &ignored) && now.has_acl == old.has_acl &&
         now.acl == old.acl;
}

// In the order that keeps each step from undoing the one before, and from
// opening the file to anyone on the way: owner and group (which clear
// set-ID bits), the ACL (whose mask would be widened by a mode set first),
// then the mode. What the file system cannot keep is no reason to fail,
// unless the new image would then be open to someone the old one was not.
bool PassOn(const OldImage& old, const TemporaryFile& temporary, Failure* why) {
  if (old.file.kind != Snapshot::Kind::kFile) return true;  // a new image: nothing passes on
  const int fd = Raw(temporary.file());
  struct stat now;
  if (fstat(fd, &now) != 0) return Failed(why);
  const Owners had = {old.file.owner, old.file.group};
  if (now.st_uid != had.user || now.st_gid != had.group) {
    // Root keeps both; a member of the old group keeps the group. Either
    // may be refused: what the file then has is read back below.
    if (fchown(fd, had.user, had.group) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), had.group) != 0) {
      // Not allowed, or the file system keeps no owner: this user's stay.
    }
    if (fstat(fd, &now) != 0) return Failed(why);
  }
  const ModeChoice choice = NewImageMode(old.file.mode, had, {now.st_uid, now.st_gid}, old.has_acl);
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

}  // namespace vorcask::platform
