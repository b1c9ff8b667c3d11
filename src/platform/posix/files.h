// SPDX-License-Identifier: MIT
// Files on POSIX: descriptors opened relative to a folder, and snapshots
// of what a descriptor or a name holds.
#ifndef VORCASK_PLATFORM_POSIX_FILES_H_
#define VORCASK_PLATFORM_POSIX_FILES_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/system.h"

namespace vorcask::platform {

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

/// How many times in a row a call that was interrupted (EINTR) is made
/// again. No signal this program handles comes so often; a file system that
/// answers so for ever (a FUSE one can) makes the call fail instead of
/// hanging the run.
constexpr int kInterruptions = 100;

/// The descriptor of an open File.
inline int Raw(const File& file) {
  return static_cast<int>(file.native);
}

/// Opens `name` in `folder`, never as the controlling terminal, never
/// passed on to a program started later. -1, with errno set, on failure.
int OpenIn(int folder, const char* name, int flags, mode_t mode = 0);

/// Closes the file, if open; false when close reported a failure.
bool Close(File* file);

/// A struct stat as a Snapshot.
Snapshot SnapshotFrom(const struct stat& st);

/// Takes a snapshot of what is at `name` in `folder` itself, a link not
/// followed (the folder's own for ""), with the flags a rename depends on
/// where the system tells them. False, with errno set, when nothing is
/// there to look at.
bool LookAt(int folder, const char* name, Snapshot* snapshot);

#if VORCASK_LINUX
/// A file held open, as a path: where /proc is mounted, it reaches the
/// file itself, whatever has become of its name since.
std::string ProcPath(int fd);

/// Whether `path` (one under /proc) leads to the file held by `fd`. A
/// /proc that is no procfs (a tmpfs of links, mounted over it in a
/// namespace) leads anywhere.
bool LeadsTo(const std::string& path, int fd);
#endif

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_FILES_H_
