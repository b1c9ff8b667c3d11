// SPDX-License-Identifier: MIT
#include "platform/win32/console.h"

#include "platform/win32/system_calls.h"

namespace vorcask::platform {

SRWLOCK unmarked_lock = SRWLOCK_INIT;

// With the status Windows' own handler gives (Wine's gives 0, which would
// read as success). TerminateProcess, not ExitProcess: called from the
// handler's thread, Wine's ExitProcess can wait for ever on the thread it
// interrupted.
BOOL WINAPI OnConsoleControl(DWORD) {
  AcquireSRWLockShared(&unmarked_lock);  // never released
  system_calls.terminate(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

namespace {

// The console handler goes in before anything else of the program runs: an
// event that came before it would end the process through the default
// handler, with its status (0 under Wine), as though the run had
// succeeded. The program's TLS callbacks run as its process starts,
// before its entry point and the C runtime, with the loader's lock taken,
// which the thread that delivers a console event takes as it starts too.
void NTAPI OnProcessStart(void*, DWORD reason, void*) {
  // Should this fail, a console event during a commit may leave the
  // temporary file behind, but still no partial image: a run goes on.
  if (reason == DLL_PROCESS_ATTACH) SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace

// Called by the system from the TLS directory that the C runtime builds of
// the .CRT$XL* sections, before the runtime's own callback (.CRT$XLC).
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK vorcask_on_process_start =
    OnProcessStart;
}

}  // namespace vorcask::platform
