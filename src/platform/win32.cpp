// SPDX-License-Identifier: MIT
// The platform on Windows, through the Win32 interface. Text is UTF-16 at
// every call into Windows and its lossless 8-bit form everywhere else.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask::platform {
namespace {

constexpr wchar_t kCaption[] = L"vorcask";
// ReadFile and WriteFile count in DWORD; stay well inside it.
constexpr std::size_t kMaxTransfer = 1u << 30;
// The temporary file's random part, and how many names to try.
constexpr std::size_t kSuffixLength = 6;
constexpr int kCreateAttempts = 100;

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

std::int64_t FileTimeValue(const FILETIME& time) {
  return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// What the input's record holds: what InputUnchanged compares, and what
// tells the input under another name.
enum Recorded { kSize, kLastWrite, kChange, kIndex, kVolume };

// Fills in what the system says of an open file; false for a directory.
bool Describe(HANDLE handle, InputFile* input) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  input->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  input->record[kSize] = static_cast<std::int64_t>(input->size);
  input->record[kLastWrite] = FileTimeValue(info.ftLastWriteTime);
  // Changed by any write or change of attributes, even one that puts the
  // last-write time back.
  input->record[kChange] = basic.ChangeTime.QuadPart;
  input->record[kIndex] =
      static_cast<std::int64_t>((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
  input->record[kVolume] = info.dwVolumeSerialNumber;
  return true;
}

// True when the file described by `other` is the input. A file seen through
// another mount (an overlay under Wine) has another volume number but the
// same index, size and times; two files that agree on all of those are not
// met in practice.
bool IsInput(const InputFile& other, const InputFile& input) {
  return std::equal(other.record.begin(), other.record.begin() + kVolume, input.record.begin());
}

// The attributes an image passes on to the one that replaces it.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

enum class Existing { kNothing, kReplaceable, kRefused };

// What is at the image's name now, looked at through any link. Asking for
// DELETE access while sharing everything fails when some open handle does
// not share delete: the input's (FILE_SHARE_READ only), under whatever
// name, or another program's hold on the old image. Either way the name
// could not be replaced. Nothing is opened for writing: that alone can act
// on what a link leads to.
Existing LookAtImageName(const std::wstring& path, const InputFile& input, DWORD* kept_attributes) {
  HANDLE handle =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);  // so that a directory opens, to be seen
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // Nothing there, or a link that leads nowhere: the name is free.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Existing::kNothing
                                                                          : Existing::kRefused;
  }
  // A link to a device or a pipe is replaced like any other: the rename
  // takes the name, and nothing is written into what it led to.
  bool replaceable = true;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info;
    InputFile existing;
    replaceable =
        GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0 &&
        Describe(handle, &existing) && !IsInput(existing, input);
    if (replaceable) *kept_attributes = info.dwFileAttributes & kKeptAttributes;
  }
  if (!CloseHandle(handle)) replaceable = false;
  return replaceable ? Existing::kReplaceable : Existing::kRefused;
}

// The temporary file's suffix needs to differ from its neighbours', not to
// be secret: CREATE_NEW never opens a file that is already there.
std::string RandomSuffix() {
  static std::uint64_t state = 0;
  if (state == 0) {
    LARGE_INTEGER now;
    state =
        QueryPerformanceCounter(&now) ? static_cast<std::uint64_t>(now.QuadPart) : GetTickCount();
    state ^= std::uint64_t{GetCurrentProcessId()} << 32;
  }
  // SplitMix64.
  state += 0x9E3779B97F4A7C15u;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  // One case only: names differing in case alone are one name on Windows.
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(kSuffixLength, '0');
  for (char& c : suffix) {
    c = kAlphabet[z % (sizeof kAlphabet - 1)];
    z /= sizeof kAlphabet - 1;
  }
  return suffix;
}

// The name the rename gives the file: a full path, read the way CreateFileW
// reads it, from the current directory. A \\?\ path is used exactly as it
// is, by CreateFileW and here: normalised, a folder "sub." would become "sub".
std::wstring FullPath(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return {};
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return {};
  full.resize(length);
  return full;
}

// A path as the temporary file and the rename must use it. Past MAX_PATH
// only the \\?\ form of a full path reaches a file, unless the system has
// long paths turned on; the temporary file's path is 8 characters longer
// than the image's, so an image that fits could otherwise not be made.
std::wstring Reachable(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.compare(0, 4, L"\\\\?\\") == 0 ||
      path.compare(0, 4, L"\\\\.\\") == 0) {
    return path;
  }
  std::wstring full = FullPath(path);
  if (full.empty()) return path;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool RenameOver(HANDLE handle, const std::wstring& target) {
  std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> storage((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  info->FileName[target.size()] = L'\0';
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

bool MarkForDeletion(HANDLE handle) {
  FILE_DISPOSITION_INFO info = {TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

// The temporary file of the pending image, shared with the console control
// handler, which runs on a thread of its own. The program has one pending
// image at a time.
struct SharedState {
  bool initialised = false;  // the lock
  bool handler = false;      // registered
  CRITICAL_SECTION lock;
  HANDLE pending = INVALID_HANDLE_VALUE;
};
SharedState shared;

class Locked {
 public:
  Locked() { EnterCriticalSection(&shared.lock); }
  ~Locked() { LeaveCriticalSection(&shared.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

// Ctrl-C, Ctrl-Break, closing the console, logging off and shutting down
// all end the process by default; this ends it in the same way, after the
// temporary file is gone. It exits holding the lock, so that no commit can
// start once it has run, and none is half done when it runs.
BOOL WINAPI OnConsoleControl(DWORD) {
  EnterCriticalSection(&shared.lock);
  if (shared.pending != INVALID_HANDLE_VALUE) {
    // Should this fail, the process ends all the same: what is left is a
    // file under the temporary name, never a partial image.
    MarkForDeletion(shared.pending);
    CloseHandle(shared.pending);
    shared.pending = INVALID_HANDLE_VALUE;
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void PrepareSharedState() {
  if (!shared.initialised) {
    InitializeCriticalSection(&shared.lock);
    shared.initialised = true;
  }
  // Without the handler a control event leaves the temporary file behind,
  // but still no partial image: a run may go on without it.
  if (!shared.handler) shared.handler = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

// Closes and removes the pending image's file, under the lock.
void Discard(PendingImage* image) {
  HANDLE handle = Handle(image->file);
  // Should the system refuse, the file stays under its temporary name:
  // deleting by name instead could remove what another process put there.
  MarkForDeletion(handle);
  CloseHandle(handle);
  image->file.native = -1;
  shared.pending = INVALID_HANDLE_VALUE;
}

HANDLE OpenFile(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(ToWide(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

void PrepareProcess() {
  // No "insert a disk" box for a path on an empty drive: it would stop a
  // script until someone clicks it, and the run fails plainly instead.
  // (Nothing on Windows ends a process for a failed write: there are no
  // signals to ignore.)
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS);
}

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

void ShowWarning(std::string_view line) {
  // Never a message box: without a standard error the warning goes nowhere.
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == INVALID_HANDLE_VALUE || error == nullptr) return;
  std::wstring wide = ToWide(line);
  wide += L"\r\n";
  DWORD mode, written;
  if (GetConsoleMode(error, &mode)) {
    WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return;
  std::string utf8(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                          nullptr, nullptr) != size) {
    return;
  }
  WriteBytes(error, utf8.data(), utf8.size());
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

bool OpenInput(const std::string& path, InputFile* input) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  HANDLE handle = OpenFile(path, GENERIC_READ, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // NUL, CON, COM1 and their forms with an extension (nul.bin, aux.BIN) are
  // devices, and a named pipe is a pipe: only a file on a disk has a size.
  if (GetFileType(handle) != FILE_TYPE_DISK || !Describe(handle, input)) {
    CloseHandle(handle);
    return false;
  }
  input->file.native = reinterpret_cast<std::intptr_t>(handle);
  return true;
}

bool InputUnchanged(const InputFile& input) {
  // The share mode keeps every Windows writer out, but not a process that
  // ignores it (a POSIX program beside Wine, another machine on a network
  // drive that does not enforce it); the comparison costs two calls.
  InputFile now;
  return Describe(Handle(input.file), &now) && now.record == input.record;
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

PendingImage::~PendingImage() {
  if (file.is_open()) AbandonImage(this);
}

// The input needs no comparison of its own: its share mode makes the look
// at the image's name fail when that name leads to it.
bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image) {
  PrepareSharedState();
  // The directory part keeps its separator; a drive-relative path (C:x.c10)
  // keeps its drive.
  std::size_t name_start = path.find_last_of("/\\");
  if (name_start != std::string::npos) {
    ++name_start;
  } else if (path.size() >= 2 && path[1] == ':') {
    name_start = 2;
  } else {
    name_start = 0;
  }
  std::string_view directory = std::string_view(path).substr(0, name_start);
  std::string_view name = std::string_view(path).substr(name_start);
  // A colon in the name would make the temporary file a stream of another
  // file, and the image a stream of this one (of the input, for x.bin:s).
  if (name.empty() || name.find(':') != std::string_view::npos) return false;

  std::wstring final_path = ToWide(path);
  DWORD attributes = 0;
  if (LookAtImageName(final_path, input, &attributes) == Existing::kRefused) return false;

  Locked locked;
  if (shared.pending != INVALID_HANDLE_VALUE) return false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string temporary = PendingImagePath(directory, name, RandomSuffix());
    // DELETE access, so that the file is renamed and deleted through this
    // handle; and while it is open, no other program can open it without
    // sharing delete, so none can keep it alive.
    HANDLE handle = CreateFileW(Reachable(ToWide(temporary)).c_str(), GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ, nullptr, CREATE_NEW,
                                attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      image->file.native = reinterpret_cast<std::intptr_t>(handle);
      image->path = std::move(temporary);
      image->final_path = path;
      shared.pending = handle;
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

CommitResult CommitImage(PendingImage* image) {
  if (!image->file.is_open()) return CommitResult::kReplaceFailed;
  Locked locked;  // initialised: the image was created
  HANDLE handle = Handle(image->file);
  std::wstring target = Reachable(FullPath(ToWide(image->final_path)));
  // The rename fails, and the old image stays whole, when another program
  // holds the old image open (with or without sharing delete).
  if (target.empty() || !RenameOver(handle, target)) {
    Discard(image);
    return CommitResult::kReplaceFailed;
  }
  bool closed = CloseHandle(handle) != 0;
  image->file.native = -1;
  shared.pending = INVALID_HANDLE_VALUE;
  return closed ? CommitResult::kCommitted : CommitResult::kWriteFailed;
}

void AbandonImage(PendingImage* image) {
  if (!image->file.is_open()) return;
  Locked locked;  // initialised: the image was created
  Discard(image);
}

}  // namespace vorcask::platform
