// SPDX-License-Identifier: MIT
// Sandboxes that take one kind of access to files away everywhere:
// Landlock handling only those accesses, and allowing them nowhere.
#ifndef VORCASK_TESTS_E2E_LANDLOCK_H_
#define VORCASK_TESTS_E2E_LANDLOCK_H_

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vorcask::e2e {

/// Why this machine has no such sandbox, or "".
inline const char* NoLandlock() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi >= 1 ? "" : "the kernel has no Landlock";
}

/// Restricts this process and what it starts: none of `accesses`
/// (LANDLOCK_ACCESS_FS_... bits) is allowed on any file. Removing files
/// (LANDLOCK_ACCESS_FS_REMOVE_FILE) takes renames away too; writing them
/// (LANDLOCK_ACCESS_FS_WRITE_FILE) lets a file be made, but not opened for
/// writing. False where it cannot.
inline bool Forbid(std::uint64_t accesses) {
  landlock_ruleset_attr attributes = {};
  attributes.handled_access_fs = accesses;
  long ruleset = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) return false;
  bool restricted = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(static_cast<int>(ruleset));
  return restricted;
}

}  // namespace vorcask::e2e

#endif  // VORCASK_TESTS_E2E_LANDLOCK_H_
