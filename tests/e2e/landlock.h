// SPDX-License-Identifier: MIT
// A sandbox that lets a process make files but not remove them: Landlock
// handling only the removal of files, and allowing it nowhere. A rename
// takes a file from its name, and is refused too; so is unlink.
#ifndef VORCASK_TESTS_E2E_LANDLOCK_H_
#define VORCASK_TESTS_E2E_LANDLOCK_H_

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vorcask::e2e {

/// Why this machine has no such sandbox, or "".
inline const char* NoLandlock() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi >= 1 ? "" : "the kernel has no Landlock";
}

/// Restricts this process and what it starts: no file may be removed or
/// renamed away. False where it cannot.
inline bool ForbidRemovingFiles() {
  landlock_ruleset_attr attributes = {};
  attributes.handled_access_fs = LANDLOCK_ACCESS_FS_REMOVE_FILE;
  long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) return false;
  bool restricted = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(static_cast<int>(ruleset));
  return restricted;
}

}  // namespace vorcask::e2e

#endif  // VORCASK_TESTS_E2E_LANDLOCK_H_
