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
//       in between happens at that point of the run;
//   harness sweep c|kill COUNT SPREAD PATTERN SIZE IMAGE NEW_SIZE ENOUGH LIMIT COMMAND...
//       runs of the command, each over an IMAGE of "old image", and each
//       sent Ctrl-C or ended with TerminateProcess a moment later: the
//       n-th of COUNT runs n * SPREAD / COUNT microseconds after a file
//       matching PATTERN has SIZE bytes or more, or after the command
//       starts when SIZE is '-' (then over no less than the time the
//       command takes, and a quarter more, however slow the machine is
//       today: a run that nothing interrupts is timed first). COUNT runs
//       at a time, each time at moments between the last ones', until the
//       event has left the old image in ENOUGH runs (0: COUNT runs only)
//       or LIMIT seconds have passed (0: no limit). Prints, in one line,
//       how many runs there were, how many the event reached, how many
//       left a file matching PATTERN behind, what the image held
//       afterwards (the old image, the whole new one of NEW_SIZE bytes, or
//       anything else), how many ended with status 0 without the new
//       image, how many hung, and how many hung as they started (see
//       Sweep). Exits 0 when every run that the event reached kept both
//       promises (the image is the old one or the whole new one, and
//       status 0 only with the new one) and none hung once started.
//
// No command run here may take more than kLongestRun: one that does is
// ended, and its status is this program's failure.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Every command run here ends within seconds, or waits for a message box
// that the tests dismiss within a minute.
constexpr DWORD kLongestRun = 120000;  // ms
// The time a process takes to end once TerminateProcess is called.
constexpr DWORD kEnding = 10000;  // ms

// Waits for the process, or ends it once it has run for kLongestRun, and
// returns its exit status.
int Finish(const PROCESS_INFORMATION& process) {
  DWORD status = kHarnessFailed;
  DWORD waited = WaitForSingleObject(process.hProcess, kLongestRun);
  if (waited == WAIT_TIMEOUT) {
    std::fprintf(stderr, "harness: the command ran for over %lu s, and was ended\n",
                 kLongestRun / 1000);
    TerminateProcess(process.hProcess, kHarnessFailed);
    WaitForSingleObject(process.hProcess, kEnding);
  } else if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &status)) {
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

// The size of the first file matching the pattern, or -1 when there is none.
std::int64_t SizeOf(const std::wstring& pattern) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return -1;
  FindClose(search);
  return static_cast<std::int64_t>((std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow);
}

// The folder part of a pattern, with its separator.
std::wstring FolderOf(const std::wstring& pattern) {
  std::size_t separator = pattern.find_last_of(L"\\/");
  return separator == std::wstring::npos ? L"" : pattern.substr(0, separator + 1);
}

// Removes every file matching the pattern, and says whether there was one.
// A marked file goes once the last handle to it is closed, which the
// system may do a little after the process has ended: what is still there
// half a second later stays.
bool RemoveLeftOvers(const std::wstring& pattern) {
  for (int waited = 0; SizeOf(pattern) >= 0 && waited < 500; ++waited) Sleep(1);
  bool found = false;
  WIN32_FIND_DATAW file;
  HANDLE search = FindFirstFileW(pattern.c_str(), &file);
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    found = true;
    DeleteFileW((FolderOf(pattern) + file.cFileName).c_str());
  } while (FindNextFileW(search, &file));
  FindClose(search);
  return found;
}

constexpr char kOldImage[] = "old image";

bool WriteOldImage(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, kOldImage, sizeof kOldImage - 1, &written, nullptr) &&
            written == sizeof kOldImage - 1;
  return CloseHandle(file) && ok;
}

enum class ImageNow { kOld, kNew, kOther };

ImageNow LookAtImage(const std::wstring& path, std::int64_t new_size) {
  std::int64_t size = SizeOf(path);
  if (size == new_size) return ImageNow::kNew;
  if (size != static_cast<std::int64_t>(sizeof kOldImage - 1)) return ImageNow::kOther;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ImageNow::kOther;
  char bytes[sizeof kOldImage] = {};
  DWORD got = 0;
  bool read = ReadFile(file, bytes, sizeof bytes, &got, nullptr) != 0;
  CloseHandle(file);
  return read && got == sizeof kOldImage - 1 && std::string(bytes) == kOldImage ? ImageNow::kOld
                                                                                : ImageNow::kOther;
}

// Microseconds since `start`.
std::int64_t Since(const LARGE_INTEGER& start) {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return (now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart;
}

// Waits, spinning, until `microseconds` have passed since `start`.
void SpinUntil(const LARGE_INTEGER& start, std::int64_t microseconds) {
  while (Since(start) < microseconds) {
  }
}

// What a sweep runs, and how.
struct SweepSetup {
  bool kill = false;          // TerminateProcess, not Ctrl-C
  std::wstring pattern;       // the command's temporary file
  std::int64_t size = -1;     // its size from which moments count; -1: from the start
  std::wstring image;         // the image the command replaces
  std::int64_t new_size = 0;  // the new image's size
  std::wstring command;
  HANDLE null = INVALID_HANDLE_VALUE;  // NUL, inherited
};

// What one run of a sweep came to.
struct SweepRun {
  bool sent = false;      // the event was sent while the command ran
  bool hung = false;      // the command had not ended kHung after it, and was ended
  bool spoke = false;     // the command wrote to its standard output
  DWORD status = 0;       // its exit status
  std::int64_t took = 0;  // microseconds from the start (or the size) to its end
  bool leftover = false;  // a file matching the pattern was left
  std::int64_t left_size = -1;
  ImageNow image = ImageNow::kOther;
};

// The longest a run may take once sent the event (or, sent none, at all).
constexpr DWORD kHung = 10000;  // ms: a run takes a fraction of a second

// One run of the command, sent the event `moment` microseconds after it
// starts (or after its file has the setup's size), or sent none when
// `moment` is -1. False when the run could not be made.
bool SweepOnce(const SweepSetup& setup, std::int64_t moment, SweepRun* run) {
  if (!WriteOldImage(setup.image)) return false;
  // Standard output is a pipe, which tells whether the command wrote to
  // it; the rest goes nowhere.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE reader = INVALID_HANDLE_VALUE, writer = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&reader, &writer, &inherited, 0)) return false;
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdError = setup.null;
  startup.hStdOutput = writer;
  PROCESS_INFORMATION process = {};
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const bool started = Start(setup.command, 0, startup, TRUE, &process);
  CloseHandle(writer);
  if (!started) {
    CloseHandle(reader);
    return false;
  }
  bool running = true;
  if (setup.size >= 0) {
    // The process is asked after it now and then only: each question
    // costs more than a look at the folder.
    for (int looks = 1; running && SizeOf(setup.pattern) < setup.size; ++looks) {
      if (looks % 64 == 0) running = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    }
    QueryPerformanceCounter(&start);
  }
  if (moment >= 0) {
    SpinUntil(start, moment);
    running = running && WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    run->sent = running && (setup.kill ? TerminateProcess(process.hProcess, kKilled)
                                       : GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  }
  run->hung = WaitForSingleObject(process.hProcess, kHung) != WAIT_OBJECT_0;
  run->took = Since(start);
  if (run->hung) {
    TerminateProcess(process.hProcess, kHarnessFailed);
    WaitForSingleObject(process.hProcess, kEnding);
  }
  GetExitCodeProcess(process.hProcess, &run->status);
  DWORD written = 0;
  run->spoke = PeekNamedPipe(reader, nullptr, 0, nullptr, &written, nullptr) && written > 0;
  CloseHandle(reader);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  run->left_size = SizeOf(setup.pattern);
  run->leftover = RemoveLeftOvers(setup.pattern);
  run->image = LookAtImage(setup.image, setup.new_size);
  return true;
}

// A run that hangs is ended, and counted. One that had written nothing by
// then (vorcask writes its banner first thing) hung as it started, and is
// counted apart: under Wine 8, a process whose console handler ends it
// with TerminateProcess while its start-up is under way can be left
// spinning or waiting for good, in Wine's own code (glibc's heap, which
// Wine's loader was using, left locked or broken). A program of a few
// lines does it too (tests/wine/bare.cpp, measured by tests/wine/sweep).
int Sweep(const wchar_t* line) {
  SweepSetup setup;
  setup.kill = Element(line, 2) == L"kill";
  const long count = std::wcstol(Element(line, 3).c_str(), nullptr, 10);
  const long long spread = std::wcstoll(Element(line, 4).c_str(), nullptr, 10);
  setup.pattern = Element(line, 5);
  const bool from_start = Element(line, 6) == L"-";
  setup.size = from_start ? -1 : std::wcstoll(Element(line, 6).c_str(), nullptr, 10);
  setup.image = Element(line, 7);
  setup.new_size = std::wcstoll(Element(line, 8).c_str(), nullptr, 10);
  const long enough = std::wcstol(Element(line, 9).c_str(), nullptr, 10);
  const long long limit = std::wcstoll(Element(line, 10).c_str(), nullptr, 10);
  setup.command = SkipElements(line, 11);
  if (count <= 0) return Fail("reading COUNT");
  // Every run, one line each, with HARNESS_VERBOSE set.
  const bool verbose = GetEnvironmentVariableW(L"HARNESS_VERBOSE", nullptr, 0) != 0;
  if (!setup.kill && !SetConsoleCtrlHandler(Survive, TRUE)) return Fail("SetConsoleCtrlHandler");
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  setup.null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherited, OPEN_EXISTING, 0, nullptr);
  if (setup.null == INVALID_HANDLE_VALUE) return Fail("opening NUL");
  LARGE_INTEGER began;
  QueryPerformanceCounter(&began);
  auto out_of_time = [&] { return limit > 0 && Since(began) >= limit * 1000000; };
  long runs = 0, reached = 0, left = 0, old_image = 0, new_image = 0, other = 0, status_0 = 0;
  long status_0_without_image = 0, hung = 0, start_up_hung = 0, passes = 0;
  long long spread_now = spread;
  bool done = false;
  for (long pass = 0; !done; ++pass) {
    if (from_start) {
      SweepRun timed;
      if (!SweepOnce(setup, -1, &timed)) return Fail("timing a run");
      spread_now = std::max<long long>(spread, timed.took + timed.took / 4);
    }
    ++passes;
    // Each pass's moments fall between those of the passes before it.
    const long long offset = pass * 618 % 1000;  // thousandths of a step
    for (long n = 0; n < count && !done; ++n) {
      const std::int64_t moment = spread_now * (n * 1000 + offset) / (count * 1000LL);
      SweepRun run;
      if (!SweepOnce(setup, moment, &run)) return Fail("a run of the command");
      ++runs;
      if (verbose) {
        std::printf(
            "%lld us: sent=%d status=0x%08lX image=%s left=%d (%lld bytes) spoke=%d hung=%d\n",
            static_cast<long long>(moment), run.sent ? 1 : 0, run.status,
            run.image == ImageNow::kOld   ? "old"
            : run.image == ImageNow::kNew ? "new"
                                          : "other",
            run.leftover ? 1 : 0, static_cast<long long>(run.left_size), run.spoke ? 1 : 0,
            run.hung ? 1 : 0);
      }
      if (run.hung) ++(run.spoke ? hung : start_up_hung);
      if (run.sent) {
        ++reached;
        left += run.leftover;
        old_image += run.image == ImageNow::kOld;
        new_image += run.image == ImageNow::kNew;
        other += run.image == ImageNow::kOther;
        status_0 += run.status == 0;
        status_0_without_image += run.status == 0 && run.image != ImageNow::kNew;
      }
      // The first pass goes over the whole spread.
      done = out_of_time() || (pass > 0 && old_image >= enough);
    }
    done = done || enough == 0 || old_image >= enough;
  }
  std::printf(
      "runs=%ld reached=%ld left=%ld old=%ld new=%ld other=%ld status0=%ld "
      "status0-without-image=%ld hung=%ld start-up-hung=%ld passes=%ld spread=%lld\n",
      runs, reached, left, old_image, new_image, other, status_0, status_0_without_image, hung,
      start_up_hung, passes, spread_now);
  return left == 0 && other == 0 && status_0_without_image == 0 && hung == 0 ? 0 : 1;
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
  if (mode == L"sweep") return Sweep(line);
  std::fprintf(stderr, "harness: no mode %ls\n", mode.c_str());
  return kHarnessFailed;
}
