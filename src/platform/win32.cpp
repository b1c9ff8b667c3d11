// SPDX-License-Identifier: MIT
// The platform on Windows, through the Win32 interface. Text is UTF-16 at
// every call into Windows and its lossless 8-bit form everywhere else.
#include <windows.h>

#include <climits>

#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask::platform {
namespace {

constexpr wchar_t kCaption[] = L"vorcask";
// ReadFile and WriteFile count in DWORD; stay well inside it.
constexpr std::size_t kMaxTransfer = 1u << 30;

HANDLE Handle(const File& file) {
  return reinterpret_cast<HANDLE>(file.native);
}

bool IsHighSurrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// UTF-16 into UTF-8, keeping an unpaired surrogate as its three-byte form so
// that every file name survives the trip back.
std::string FromWide(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
    if (IsHighSurrogate(c) && i + 1 < wide.size() &&
        IsLowSurrogate(static_cast<std::uint16_t>(wide[i + 1]))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[++i]) - 0xDC00u);
    }
    auto put = [&](std::uint32_t byte) { text.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// The inverse of FromWide. Text from elsewhere that is not well formed
// (it cannot come from Windows) turns into U+FFFD, a byte at a time.
std::wstring ToWide(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k]));
    };
    std::uint32_t lead = byte(i);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 0;
    std::uint32_t c = length == 1   ? lead
                      : length == 2 ? lead & 0x1F
                      : length == 3 ? lead & 0x0F
                                    : lead & 0x07;
    bool valid = length > 0 && lead <= 0xF4 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || c < kSmallest[length] || c > 0x10FFFF) {
      wide.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      wide.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return wide;
}

std::string MapCase(std::string_view text, LPWSTR(WINAPI* map)(LPWSTR)) {
  std::wstring wide = ToWide(text);
  if (!wide.empty()) map(wide.data());  // in place, up to the terminating zero
  return FromWide(wide);
}

HWND OwnWindow() {
  HWND window = GetForegroundWindow();
  DWORD process = 0;
  if (window != nullptr) GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() ? window : nullptr;
}

bool WriteBytes(HANDLE handle, const void* data, std::size_t size) {
  auto bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
    if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

HANDLE OpenFile(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(ToWide(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::vector<std::string> CommandLine(int, char**) {
  return SplitCommandLine(FromWide(GetCommandLineW()));
}

void ShowMessage(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::wstring wide = ToWide(text);
  // No standard output at all: a process started without a console.
  if (out == INVALID_HANDLE_VALUE || out == nullptr) {
    MessageBoxW(OwnWindow(), wide.c_str(), kCaption, MB_OK);
    return;
  }
  DWORD mode, written;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Redirected to a file or a pipe, where WriteConsoleW writes nothing.
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                      nullptr, nullptr);
  WriteBytes(out, utf8.data(), utf8.size());
}

std::string UpperCase(std::string_view text) {
  return MapCase(text, CharUpperW);
}
std::string LowerCase(std::string_view text) {
  return MapCase(text, CharLowerW);
}

std::string NarrowPerCharacter(std::string_view text) {
  std::string bytes;
  for (wchar_t unit : ToWide(text)) {
    char narrow[8];
    int n = WideCharToMultiByte(CP_ACP, 0, &unit, 1, narrow, sizeof narrow, nullptr, nullptr);
    bytes += n == 1 ? narrow[0] : '?';
  }
  return bytes;
}

OpenError OpenInput(const std::string& path, File* file, std::uint64_t* size) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  HANDLE handle = OpenFile(path, GENERIC_READ, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return OpenError::kCannotOpen;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(handle, &length) || length.QuadPart < 0) {
    CloseHandle(handle);
    return OpenError::kCannotOpen;
  }
  file->native = reinterpret_cast<std::intptr_t>(handle);
  *size = static_cast<std::uint64_t>(length.QuadPart);
  return OpenError::kNone;
}

OpenError CreateOutput(const std::string& path, const File&, File* file) {
  // The input is open with FILE_SHARE_READ only, so neither call can open
  // it for writing, under whatever name: the share mode keeps it whole.
  HANDLE handle = OpenFile(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) handle = OpenFile(path, GENERIC_WRITE, TRUNCATE_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return OpenError::kCannotOpen;
  file->native = reinterpret_cast<std::intptr_t>(handle);
  return OpenError::kNone;
}

std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size) {
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
  if (!ReadFile(Handle(file), data, chunk, &got, nullptr)) return -1;
  return got;
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size) {
  return WriteBytes(Handle(file), data, size);
}

bool Close(File* file) {
  if (!file->is_open()) return true;
  bool ok = CloseHandle(Handle(*file)) != 0;
  file->native = -1;
  return ok;
}

void Remove(const std::string& path) {
  DeleteFileW(ToWide(path).c_str());
}

}  // namespace vorcask::platform
