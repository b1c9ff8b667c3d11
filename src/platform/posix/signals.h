// SPDX-License-Identifier: MIT
// Signals, for a named temporary file: every signal that ends the process
// removes the one file registered here, then ends the process as it would
// have ended, so that a shell or make sees the signal.
#ifndef VORCASK_PLATFORM_POSIX_SIGNALS_H_
#define VORCASK_PLATFORM_POSIX_SIGNALS_H_

#include <signal.h>

namespace vorcask::platform {

/// Whether a signal, unhandled, ends the process: every one that is sent
/// from outside to end it (SIGTERM, SIGINT, SIGHUP, SIGPWR, the real-time
/// ones, ...) and every one that a crash raises (SIGSEGV, SIGBUS, SIGABRT,
/// ...), and none whose default is to be ignored or to stop the process.
/// SIGKILL ends it too, but cannot be caught, and is not counted: only an
/// unnamed temporary file survives nothing after it.
bool EndsTheProcess(int signal_number);

/// Which signals a handler removes the registered file for.
enum class Cleanup {
  /// Those that a call or a fault raises in the process itself, which
  /// SignalsBlocked does not hold back: enough for a file that has its
  /// name only while the others are blocked.
  kRaisedWithin,
  /// Every signal that ends the process.
  kAll,
};

/// Installs the handlers for `which` signals, before the first file that
/// they are to remove is made; once a run for each. A signal that was
/// ignored when the program started (nohup, a background job) stays
/// ignored.
void CleanUpOnSignals(Cleanup which);

/// Makes `name` in `folder` the file that a signal ending the process
/// removes. Called with the signals blocked (SignalsBlocked), right once
/// the file has the name; `name` must fit in NAME_MAX bytes. It makes no
/// system call, so that a signal that a call raises itself (SIGSYS of a
/// seccomp filter, which SignalsBlocked cannot hold back) finds what is
/// true at every call: the file is registered exactly while it has the name.
void RemoveOnSignal(int folder, const char* name);

/// No file is to be removed on a signal any more. Called with the signals
/// blocked, right after the call that takes the name from the file.
void ForgetOnSignal();

/// Holds the signals that end the process back, while a temporary file's
/// name and what RemoveOnSignal knows of it change together. Those that a
/// fault or a system call raises in the process itself (SIGSEGV, SIGBUS,
/// SIGILL, SIGFPE, SIGTRAP, SIGSYS) are not held: blocked, the kernel
/// would end the process at once, with no handler, and leave the file.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_POSIX_SIGNALS_H_
