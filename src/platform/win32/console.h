// SPDX-License-Identifier: MIT
// Console events, for a temporary file that is not marked for deletion.
// Ctrl-C, Ctrl-Break, closing the console, logging off and shutting down
// all end the process, and with it close its handles: a temporary file
// marked for deletion goes with them. Only while one is not marked would
// it stay; so an event waits for that moment to pass, then ends the
// process itself.
#ifndef VORCASK_PLATFORM_WIN32_CONSOLE_H_
#define VORCASK_PLATFORM_WIN32_CONSOLE_H_

#include <windows.h>

namespace vorcask::platform {

/// Taken exclusively (ConsoleEventsWait) whenever a temporary file exists
/// without its mark for deletion. A console event takes it shared and
/// never gives it back.
extern SRWLOCK unmarked_lock;

/// The console handler, which the program installs as its process starts
/// (from a TLS callback, before the rest of it runs): waits for
/// `unmarked_lock`, then ends the process with STATUS_CONTROL_C_EXIT
/// through `system_calls.terminate`.
BOOL WINAPI OnConsoleControl(DWORD event);

/// Makes console events wait, for as long as it exists: made around each
/// moment that a temporary file is not marked for deletion.
class ConsoleEventsWait {
 public:
  ConsoleEventsWait() { AcquireSRWLockExclusive(&unmarked_lock); }
  ~ConsoleEventsWait() { ReleaseSRWLockExclusive(&unmarked_lock); }
  ConsoleEventsWait(const ConsoleEventsWait&) = delete;
  ConsoleEventsWait& operator=(const ConsoleEventsWait&) = delete;
};

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_CONSOLE_H_
