// SPDX-License-Identifier: MIT
// What posix.cpp decides on POSIX systems alone, as pure functions that
// its unit tests reach.
#ifndef VORCASK_PLATFORM_POSIX_POLICY_H_
#define VORCASK_PLATFORM_POSIX_POLICY_H_

namespace vorcask::platform {

/// Whether a signal, unhandled, ends the process: every one that is sent
/// from outside to end it (SIGTERM, SIGINT, SIGHUP, SIGPWR, the real-time
/// ones, ...) and every one that a crash raises (SIGSEGV, SIGBUS, SIGABRT,
/// ...), and none whose default is to be ignored or to stop the process.
/// SIGKILL ends it too, but cannot be caught, and is not counted: only an
/// unnamed temporary file survives nothing after it.
bool EndsTheProcess(int signal_number);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_POLICY_H_
