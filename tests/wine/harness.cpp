// SPDX-License-Identifier: MIT
// Starts a command the way Explorer or a service may: with no console and
// with no standard handles. Usage: launch_detached <null|invalid> <command
// line...>. Waits for it and exits with its exit status.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// The rest of the command line after `count` elements split at spaces.
const wchar_t* SkipElements(const wchar_t* line, int count) {
  for (int i = 0; i < count; ++i) {
    while (*line == L' ') ++line;
    if (*line == L'"') {
      line = std::wcschr(line + 1, L'"');
      if (line == nullptr) return L"";
      ++line;
    } else {
      while (*line != L'\0' && *line != L' ') ++line;
    }
  }
  while (*line == L' ') ++line;
  return line;
}

}  // namespace

int main() {
  const wchar_t* line = GetCommandLineW();
  const wchar_t* mode = SkipElements(line, 1);
  std::wstring command = SkipElements(line, 2);
  HANDLE none = std::wcsncmp(mode, L"null", 4) == 0 ? nullptr : INVALID_HANDLE_VALUE;

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = none;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return 120;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 121;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
