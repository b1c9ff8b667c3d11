// SPDX-License-Identifier: MIT
// A console program that does nothing but what vorcask does about Ctrl-C:
// a TLS callback puts in, as the process starts, a console handler that
// ends the process with TerminateProcess. tests/wine/sweep sends it Ctrl-C
// at every moment of its start, as tests/wine/run does vorcask.exe: what
// it does then is Wine's, not vorcask's. It imports what vorcask.exe
// imports, and writes one line first thing, as vorcask writes its banner.
//
//   i686-w64-mingw32-g++ -O2 -static -o bare.exe tests/wine/bare.cpp
#include <windows.h>

namespace {

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

BOOL WINAPI EndAtOnce(DWORD) {
  TerminateProcess(GetCurrentProcess(), kControlCExit);
  return TRUE;
}

void NTAPI OnProcessStart(void*, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) SetConsoleCtrlHandler(EndAtOnce, TRUE);
}

}  // namespace

extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK bare_on_process_start =
    OnProcessStart;
}

int main(int argc, char**) {
  static const char kLine[] = "bare\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), kLine, sizeof kLine - 1, &written, nullptr);
  // Never true: only so that USER32 is loaded, as it is for vorcask.exe.
  if (argc > 100) MessageBoxW(nullptr, L"bare", L"bare", MB_OK);
  return 0;
}
