// SPDX-License-Identifier: MIT
// Runs a command in the situations the Windows tests need, and exits with
// its exit status:
//
//   harness detached null|invalid COMMAND...
//       with no console and no standard handles, as Explorer or a service
//       may start it (the handles null, or INVALID_HANDLE_VALUE);
//   harness hold SHARING FILE COMMAND...
//       while FILE is open for reading and writing, shared as SHARING says
//       ('r', 'w' and 'd' for read, write and delete; '-' for nothing), as
//       an emulator or a virus scanner may hold it;
//   harness pipe NAME COMMAND...
//       while the named pipe \\.\pipe\NAME exists, with an instance free;
//   harness interrupt c|break|kill REPORT PATTERN COMMAND...
//       sending Ctrl-C (to the whole console) or Ctrl-Break (to a new
//       process group), or ending it with TerminateProcess (as Task Manager
//       or an IDE's stop button does), once a file matching PATTERN exists
//       and has bytes in it; REPORT then says whether the command was still
//       running when the event was sent, and how it ended;
//   harness pause PATTERN READY GO COMMAND...
//       suspending the command once a file matching PATTERN exists and has
//       bytes in it, then writing READY (whether the command was suspended
//       while that file was still there) and waiting for a file GO to
//       appear before letting the command go on: what READY's writer does
//       in between happens at that point of the run.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr int kHarnessFailed = 120;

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

// Element `index` of the command line, which must not be quoted.
std::wstring Element(const wchar_t* line, int index) {
  const wchar_t* start = SkipElements(line, index);
  const wchar_t* end = start;
  while (*end != L'\0' && *end != L' ') ++end;
  return std::wstring(start, end);
}

int Fail(const char* what) {
  std::fprintf(stderr, "harness: %s failed (error %lu)\n", what, GetLastError());
  return kHarnessFailed;
}

bool Start(std::wstring command, DWORD flags, const STARTUPINFOW& startup, BOOL inherit,
           PROCESS_INFORMATION* process) {
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                        const_cast<STARTUPINFOW*>(&startup), process) != 0;
}

// Waits for the process and returns its exit status.
int Finish(const PROCESS_INFORMATION& process) {
  DWORD status = kHarnessFailed;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &status)) {
    status = static_cast<DWORD>(Fail("waiting"));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

// Runs the command with this program's own standard handles.
int RunHere(const wchar_t* command) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!Start(command, 0, startup, TRUE, &process)) return Fail("starting the command");
  return Finish(process);
}

int Detached(const wchar_t* line) {
  HANDLE none = Element(line, 2) == L"null" ? nullptr : INVALID_HANDLE_VALUE;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = none;
  PROCESS_INFORMATION process = {};
  if (!Start(SkipElements(line, 3), DETACHED_PROCESS, startup, FALSE, &process)) {
    return Fail("starting the command");
  }
  return Finish(process);
}

int Hold(const wchar_t* line) {
  DWORD share = 0;
  for (wchar_t c : Element(line, 2)) {
    share |= c == L'r'   ? FILE_SHARE_READ
             : c == L'w' ? FILE_SHARE_WRITE
             : c == L'd' ? FILE_SHARE_DELETE
                         : 0;
  }
  HANDLE file = CreateFileW(Element(line, 3).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("opening the file to hold");
  int status = RunHere(SkipElements(line, 4));
  CloseHandle(file);
  return status;
}

int Pipe(const wchar_t* line) {
  std::wstring name = L"\\\\.\\pipe\\" + Element(line, 2);
  HANDLE pipe =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 2, 0, 0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Fail("creating the pipe");
  int status = RunHere(SkipElements(line, 3));
  CloseHandle(pipe);
  return status;
}

// A file matching the pattern with at least one byte in it.
bool FileWithBytes(const std::wstring& pattern) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool bytes = found.nFileSizeLow != 0 || found.nFileSizeHigh != 0;
  FindClose(search);
  return bytes;
}

// The harness outlives the Ctrl-C it sends to its own console.
BOOL WINAPI Survive(DWORD) {
  return TRUE;
}

constexpr DWORD kKilled = 1;  // the status Task Manager gives

// Writes `text` to the file at `path`, which appears whole or not at all.
bool WriteWhole(const std::wstring& path, const char* text) {
  std::wstring partial = path + L".partial";
  FILE* file = _wfopen(partial.c_str(), L"w");
  if (file == nullptr) return false;
  bool written = std::fputs(text, file) >= 0;
  return std::fclose(file) == 0 && written && MoveFileExW(partial.c_str(), path.c_str(), 0);
}

int Interrupt(const wchar_t* line) {
  std::wstring event = Element(line, 2);
  bool control_c = event == L"c";
  bool kill = event == L"kill";
  std::wstring report_path = Element(line, 3);
  std::wstring pattern = Element(line, 4);
  // Ctrl-C cannot be sent to one process group, and a new group ignores it.
  if (control_c && !SetConsoleCtrlHandler(Survive, TRUE)) return Fail("SetConsoleCtrlHandler");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!Start(SkipElements(line, 5), control_c ? 0 : CREATE_NEW_PROCESS_GROUP, startup, FALSE,
             &process)) {
    return Fail("starting the command");
  }
  bool running = true;
  while (running && !FileWithBytes(pattern)) {
    running = WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT;
  }
  running = running && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
  bool sent =
      running && (kill ? TerminateProcess(process.hProcess, kKilled)
                       : GenerateConsoleCtrlEvent(control_c ? CTRL_C_EVENT : CTRL_BREAK_EVENT,
                                                  control_c ? 0 : process.dwProcessId));
  DWORD send_error = sent ? 0 : GetLastError();
  int status = Finish(process);
  FILE* report = _wfopen(report_path.c_str(), L"w");
  if (report == nullptr) return Fail("writing the report");
  std::fprintf(report, "running=%d sent=%d error=%lu status=0x%08X\n", running ? 1 : 0,
               sent ? 1 : 0, send_error, static_cast<unsigned>(status));
  return std::fclose(report) == 0 ? 0 : Fail("closing the report");
}

int Pause(const wchar_t* line) {
  std::wstring pattern = Element(line, 2);
  std::wstring ready = Element(line, 3);
  std::wstring go = Element(line, 4);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!Start(SkipElements(line, 5), 0, startup, FALSE, &process)) {
    return Fail("starting the command");
  }
  bool running = true;
  while (running && !FileWithBytes(pattern)) {
    running = WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT;
  }
  // Still running once suspended, with the file still there: the command is
  // in the middle of writing it.
  bool suspended = running && SuspendThread(process.hThread) != static_cast<DWORD>(-1);
  bool pending = suspended && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT &&
                 FileWithBytes(pattern);
  char report[64];
  std::snprintf(report, sizeof report, "suspended=%d pending=%d\n", suspended ? 1 : 0,
                pending ? 1 : 0);
  if (!WriteWhole(ready, report)) {
    TerminateProcess(process.hProcess, kHarnessFailed);
    Finish(process);
    return Fail("writing the report");
  }
  // The other side always answers; a minute is far more than it needs.
  for (int waited = 0; GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++waited) {
    if (waited == 60000) {
      TerminateProcess(process.hProcess, kHarnessFailed);
      Finish(process);
      return Fail("waiting for the go-ahead");
    }
    Sleep(1);
  }
  if (suspended && ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
    TerminateProcess(process.hProcess, kHarnessFailed);
    Finish(process);
    return Fail("resuming the command");
  }
  return Finish(process);
}

}  // namespace

int main() {
  const wchar_t* line = GetCommandLineW();
  std::wstring mode = Element(line, 1);
  if (mode == L"detached") return Detached(line);
  if (mode == L"hold") return Hold(line);
  if (mode == L"pipe") return Pipe(line);
  if (mode == L"interrupt") return Interrupt(line);
  if (mode == L"pause") return Pause(line);
  std::fprintf(stderr, "harness: no mode %ls\n", mode.c_str());
  return kHarnessFailed;
}
