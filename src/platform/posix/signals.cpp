// SPDX-License-Identifier: MIT
#include "platform/posix/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace vorcask::platform {
namespace {

// The file the handler removes: unlinkat() is async-signal-safe, and
// allocation is not, so its name waits in a fixed buffer, relative to the
// folder that holds it.
char g_name[NAME_MAX + 1];
int g_folder = -1;
volatile std::sig_atomic_t g_registered = 0;

int LastSignal() {
#if defined(SIGRTMAX)
  return SIGRTMAX;
#else
  return NSIG - 1;
#endif
}

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s = 1; s <= LastSignal(); ++s) {
    if (EndsTheProcess(s)) sigaddset(&set, s);  // fails only for a number the C library keeps
  }
  return set;
}

// The signals a process raises in itself, as it faults or as a seccomp
// filter traps a call.
bool RaisedWithin(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

extern "C" void RemoveAndEnd(int signal_number) {
  if (g_registered) unlinkat(g_folder, g_name, 0);
  // The default action is back, and the signal is held until the handler
  // returns: then it ends the process, as it would have. (A fault raises
  // its signal again on return.)
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

}  // namespace

bool EndsTheProcess(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
#if defined(SIGINFO)
    case SIGINFO:  // BSD and macOS: ignored by default
#endif
#if defined(SIGTHR)
    case SIGTHR:  // FreeBSD's threads
#endif
#if defined(SIGLIBRT)
    case SIGLIBRT:
#endif
#if !defined(__linux__)
    case SIGIO:  // ends a process on Linux only
#endif
      return false;
    default:
      return signal_number > 0;
  }
}

void CleanUpOnSignals(Cleanup which) {
  static bool installed[2] = {false, false};
  const bool all = which == Cleanup::kAll;
  if (installed[all]) return;
  installed[all] = true;
  struct sigaction action = {};
  action.sa_handler = RemoveAndEnd;
  action.sa_mask = CleanupSignals();
  for (int s = 1; s <= LastSignal(); ++s) {
    if (!EndsTheProcess(s) || (!all && !RaisedWithin(s))) continue;
    struct sigaction old;
    if (sigaction(s, &action, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(s, &old, nullptr);
  }
}

void RemoveOnSignal(int folder, const char* name) {
  std::strncpy(g_name, name, sizeof g_name - 1);
  g_folder = folder;
  g_registered = 1;
}

void ForgetOnSignal() {
  g_registered = 0;
}

// (sigprocmask fails only on arguments that are not valid.)
SignalsBlocked::SignalsBlocked() {
  sigset_t set = CleanupSignals();
  for (int s = 1; s <= LastSignal(); ++s) {
    if (RaisedWithin(s)) sigdelset(&set, s);
  }
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalsBlocked::~SignalsBlocked() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace vorcask::platform
