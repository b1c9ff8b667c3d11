// SPDX-License-Identifier: MIT
#include "platform/posix_policy.h"

#include <csignal>

namespace vorcask::platform {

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

}  // namespace vorcask::platform
