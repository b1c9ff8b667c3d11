// SPDX-License-Identifier: MIT
// The process on Windows: its start, its command line, its messages, its
// text, and the seed of its temporary names.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "platform/win32/files.h"
#include "platform/win32/utf16.h"

namespace vorcask::platform {
namespace {

constexpr wchar_t kCaption[] = L"vorcask";

// CharUpperBuffW and CharLowerBuffW, told the length: the forms without it
// stop at a zero unit and read a pointer below 64 KiB as one character.
std::string MapCase(std::string_view text, DWORD(WINAPI* map)(LPWSTR, DWORD)) {
  std::wstring wide = ToWide(text);
  auto length = static_cast<DWORD>(wide.size());
  if (length > 0 && map(wide.data(), length) != length) return std::string(text);
  return FromWide(wide);
}

HWND OwnWindow() {
  HWND window = GetForegroundWindow();
  DWORD process = 0;
  if (window != nullptr) GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() ? window : nullptr;
}

// Writes text to a standard handle: to a console as UTF-16, and as UTF-8
// where it is redirected to a file or a pipe, where WriteConsoleW writes
// nothing. Failures are not reported: there is nowhere left to report to.
void WriteText(HANDLE handle, const std::wstring& wide) {
  DWORD mode, written;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return;
  std::string utf8(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                          nullptr, nullptr) == size) {
    WriteBytes(handle, utf8.data(), utf8.size());
  }
}

}  // namespace

void PrepareProcess() {
  // No "insert a disk" box for a path on an empty drive: it would stop a
  // script until someone clicks it, and the run fails plainly instead.
  // (Nothing on Windows ends a process for a failed write: there are no
  // signals to ignore.)
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
}

bool RawCommandLine(std::string* line) {
  *line = FromWide(GetCommandLineW());
  return true;
}

void ShowMessage(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::wstring wide = ToWide(text);
  // No standard output at all: a process started without a console.
  if (out == INVALID_HANDLE_VALUE || out == nullptr) {
    MessageBoxW(OwnWindow(), wide.c_str(), kCaption, MB_OK);
    return;
  }
  WriteText(out, wide);
}

void ShowWarning(std::string_view line) {
  // Never a message box: without a standard error the warning goes nowhere.
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == INVALID_HANDLE_VALUE || error == nullptr) return;
  WriteText(error, ToWide(line) + L"\r\n");
}

std::string UpperCase(std::string_view text) {
  return MapCase(text, CharUpperBuffW);
}
std::string LowerCase(std::string_view text) {
  return MapCase(text, CharLowerBuffW);
}

std::string NarrowPerCharacter(std::string_view text) {
  // Without WC_NO_BEST_FIT_CHARS Windows writes a look-alike for a character
  // the code page lacks ('v' for U+221A). UTF-8 takes neither flag nor
  // default, and has no one-byte form for any unit but ASCII anyway.
  const bool utf8 = GetACP() == CP_UTF8;
  std::string bytes;
  for (wchar_t unit : ToWide(text)) {
    char narrow[8];
    BOOL used_default = FALSE;
    int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, &unit, 1, narrow,
                                sizeof narrow, nullptr, utf8 ? nullptr : &used_default);
    bytes += n == 1 && !used_default ? narrow[0] : '?';
  }
  return bytes;
}

std::uint64_t NameSeed() {
  LARGE_INTEGER now;
  std::uint64_t ticks =
      QueryPerformanceCounter(&now) ? static_cast<std::uint64_t>(now.QuadPart) : GetTickCount();
  return ticks ^ (std::uint64_t{GetCurrentProcessId()} << 32);
}

}  // namespace vorcask::platform
