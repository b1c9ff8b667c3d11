// SPDX-License-Identifier: MIT
// errno as a Failure.
#ifndef VORCASK_PLATFORM_POSIX_ERRORS_H_
#define VORCASK_PLATFORM_POSIX_ERRORS_H_

#include <cerrno>

#include "platform/platform.h"

namespace vorcask::platform {

/// What `error`, an errno value, says as a Failure.
Failure FailureOf(int error);

/// Records why, from errno or as given, and fails: `return Failed(why);`.
inline bool Failed(Failure* why, int error = errno) {
  *why = FailureOf(error);
  return false;
}
inline bool Failed(Failure* why, Cause cause) {
  *why = {cause};
  return false;
}

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_ERRORS_H_
