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

/// Makes `name` in `folder` the file that a signal ending the process
/// removes, installing the handlers the first time. Called with the
/// signals blocked (SignalsBlocked), and only once the file has the name.
/// `name` must fit in NAME_MAX bytes.
void RemoveOnSignal(int folder, const char* name);

/// No file is to be removed on a signal any more. Called with the signals
/// blocked, before or as the file loses its name.
void ForgetOnSignal();

/// Holds the signals that end the process back, while a temporary file's
/// name and what RemoveOnSignal knows of it change together.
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
