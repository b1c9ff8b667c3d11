// SPDX-License-Identifier: MIT
// Which ways this POSIX system takes. Linux has facilities that make an
// image safer or faster (unnamed files, statx, extended attributes, /proc,
// getrandom, renameat2, sync_file_range), used where they exist, each
// behind a check, with a plain POSIX way where they do not. A build with
// VORCASK_PLAIN_POSIX leaves them all out, so that the ways of macOS and
// the BSDs run, and are tested, on Linux too.
#ifndef VORCASK_PLATFORM_POSIX_SYSTEM_H_
#define VORCASK_PLATFORM_POSIX_SYSTEM_H_

#if defined(__linux__) && !defined(VORCASK_PLAIN_POSIX)
#define VORCASK_LINUX 1
#else
#define VORCASK_LINUX 0
#endif

#endif  // VORCASK_PLATFORM_POSIX_SYSTEM_H_
