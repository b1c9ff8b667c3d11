// SPDX-License-Identifier: MIT
// The Windows platform on a disk: what counts as input, the folders that
// paths name, and the pending image's temporary file, renamed or deleted
// through its handle; through the real system calls, and through fakes of
// them (system_calls.h) for what Windows gives no way to cause, or Wine
// does not show.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pending_image.h"
#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "platform/win32/console.h"
#include "platform/win32/paths.h"
#include "platform/win32/system_calls.h"

namespace vorcask {
namespace {

namespace fs = std::filesystem;

// The platform's calls, with the cause of the last failure kept here.
platform::Failure last_failure;
bool OpenInput(const std::string& path, platform::InputFile* input) {
  return platform::OpenInput(path, input, &last_failure);
}
bool CreatePendingImage(const std::string& path, const platform::InputFile& input,
                        platform::PendingImage* image) {
  return platform::CreatePendingImage(path, input, image, &last_failure);
}
platform::CommitResult CommitImage(platform::PendingImage* image) {
  return platform::CommitImage(image, &last_failure);
}
bool WriteAll(const platform::File& file, const std::uint8_t* data, std::size_t size) {
  return platform::WriteAll(file, data, size, &last_failure);
}
std::int64_t Read(const platform::File& file, std::uint8_t* data, std::size_t size) {
  return platform::Read(file, data, size, &last_failure);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A handle that another program might hold, closed at the end of scope.
class Held {
 public:
  /// `flags` FILE_FLAG_BACKUP_SEMANTICS holds a folder.
  Held(const fs::path& path, DWORD access, DWORD share, DWORD flags = 0)
      : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr)) {}
  ~Held() {
    if (is_open()) CloseHandle(handle_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// Removes a folder and everything in it through \\?\ paths, which reach
// names that no other path does ("game.c10.", "sub "): std::filesystem
// goes round for ever on such a name under Wine.
void RemoveTree(const std::wstring& verbatim) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((verbatim + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = verbatim + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(verbatim.c_str());
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own for each test of each run: Wine gives a process
    // the same id run after run, and what a run that failed left behind
    // stays where it was.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^ GetTickCount64();
    do {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      dir_ = fs::absolute(fs::temp_directory_path()) /
             ("vorcask-unit-" + std::to_string(seed >> 40) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    } while (!CreateDirectoryW(dir_.c_str(), nullptr) && GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(fs::is_directory(dir_)) << dir_;
    WriteFile(dir_ / "game.bin", "program");
  }
  void TearDown() override { RemoveTree(L"\\\\?\\" + dir_.wstring()); }

  std::string Path(const std::string& name) const { return (dir_ / name).u8string(); }

  /// The names in the directory, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().u8string());
    }
    return names;
  }

  fs::path dir_;
};

// With game.bin open as the input, as it is in every run that makes an image.
class Win32Images : public Win32Files {
 protected:
  void SetUp() override {
    Win32Files::SetUp();
    ASSERT_TRUE(OpenInput(Path("game.bin"), &input_));
  }
  void TearDown() override {
    platform::CloseInput(&input_);
    Win32Files::TearDown();
  }

  static bool Write(const platform::PendingImage& image, const std::string& bytes) {
    return WriteAll(image.file(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                    bytes.size());
  }

  platform::InputFile input_;
};

TEST_F(Win32Files, OnlyAFileOnADiskIsInput) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\vorcask-unit-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  fs::create_directory(dir_ / "folder.bin");
  const std::string refused[] = {
      "NUL",
      "nul.bin",
      "aux.BIN",
      "CON",
      Path("folder.bin"),
      Path("none.bin"),
      Path("none/game.bin"),
      fs::path(pipe_name).u8string(),
  };
  for (const std::string& path : refused) {
    platform::InputFile input;
    EXPECT_FALSE(OpenInput(path, &input)) << path;
    EXPECT_FALSE(input.file.is_open()) << path;
  }
  CloseHandle(pipe);

  platform::InputFile input;
  ASSERT_TRUE(OpenInput(Path("game.bin"), &input));
  EXPECT_EQ(input.seen.size, 7u);
  std::uint8_t data[16];
  EXPECT_EQ(Read(input.file, data, sizeof data), 7);
  EXPECT_EQ(Read(input.file, data, sizeof data), 0);
  platform::CloseInput(&input);
}

TEST_F(Win32Files, WhileItIsReadTheInputCanBeNeitherWrittenNorDeletedNorRenamed) {
  // Nor can its name be given to another file; so it stays what it was.
  const fs::path input_path = dir_ / "game.bin";
  WriteFile(dir_ / "other.bin", "other");
  const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Case {
    const char* what;
    std::function<bool()> succeeds;
  };
  const Case cases[] = {
      {"opened for writing", [&] { return Held(input_path, GENERIC_WRITE, kShareAll).is_open(); }},
      {"opened for deleting", [&] { return Held(input_path, DELETE, kShareAll).is_open(); }},
      {"deleted", [&] { return DeleteFileW(input_path.c_str()) != 0; }},
      {"renamed", [&] { return MoveFileW(input_path.c_str(), (dir_ / "moved.bin").c_str()) != 0; }},
      {"replaced",
       [&] {
         return MoveFileExW((dir_ / "other.bin").c_str(), input_path.c_str(),
                            MOVEFILE_REPLACE_EXISTING) != 0;
       }},
  };
  platform::InputFile input;
  ASSERT_TRUE(OpenInput(input_path.u8string(), &input));
  for (const Case& c : cases) EXPECT_FALSE(c.succeeds()) << c.what;
  EXPECT_TRUE(platform::InputUnchanged(input));
  platform::CloseInput(&input);
  EXPECT_EQ(ReadFile(input_path), "program");
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "other.bin"}));
}

TEST_F(Win32Images, CommitReplacesTheOldImageWithTheTemporaryFile) {
  WriteFile(dir_ / "game.c10", std::string(5000, 'x'));
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
  EXPECT_EQ(image.name, "game.c10");
  // Beside the image, named after it, with a random part.
  const std::string& name = image.temporary.name();
  const std::string shape = platform::TemporaryName("game.c10", "000000");
  EXPECT_EQ(name.substr(0, shape.size() - 6), shape.substr(0, shape.size() - 6)) << name;
  EXPECT_EQ(name.size(), shape.size()) << name;
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", name}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), std::string(5000, 'x'));

  const std::string image_bytes = "the new image";
  ASSERT_TRUE(Write(image, image_bytes));
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_FALSE(image.file().is_open());
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), image_bytes);
}

TEST_F(Win32Images, RefusedImagesCreateNothing) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> setup;
  };
  const std::string old_image(300, 'o');
  std::optional<Held> holder;
  const Case cases[] = {
      {"a directory", Path("dir.c10"), [&] { fs::create_directory(dir_ / "dir.c10"); }},
      {"a read-only image", Path("ro.c10"),
       [&] {
         WriteFile(dir_ / "ro.c10", old_image);
         SetFileAttributesW((dir_ / "ro.c10").c_str(), FILE_ATTRIBUTE_READONLY);
       }},
      {"held without delete sharing", Path("held.c10"),
       [&] {
         WriteFile(dir_ / "held.c10", old_image);
         holder.emplace(dir_ / "held.c10", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE);
         ASSERT_TRUE(holder->is_open());
       }},
      {"the input", Path("game.bin"), [] {}},
      {"a stream of a file", Path("game.bin:s.c10"), [] {}},
  };
  for (const Case& c : cases) {
    c.setup();
    std::set<std::string> before = Names();
    platform::PendingImage image;
    EXPECT_FALSE(CreatePendingImage(c.path, input_, &image)) << c.what;
    EXPECT_FALSE(image.file().is_open()) << c.what;
    EXPECT_EQ(Names(), before) << c.what;
  }
  EXPECT_EQ(ReadFile(dir_ / "ro.c10"), old_image);
  EXPECT_EQ(ReadFile(dir_ / "game.bin"), "program");
  holder.reset();
  EXPECT_EQ(ReadFile(dir_ / "held.c10"), old_image);
}

TEST_F(Win32Images, AFailedRenameRemovesOnlyTheTemporaryFile) {
  // Held by another program once the run has begun, sharing delete or not:
  // an open file cannot be replaced.
  for (DWORD share :
       {DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, DWORD{FILE_SHARE_READ | FILE_SHARE_DELETE}}) {
    WriteFile(dir_ / "game.c10", "old image");
    platform::PendingImage image;
    ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
    ASSERT_TRUE(Write(image, "new"));
    Held holder(dir_ / "game.c10", GENERIC_READ, share);
    ASSERT_TRUE(holder.is_open());
    EXPECT_EQ(CommitImage(&image), platform::CommitResult::kReplaceFailed) << share;
    EXPECT_FALSE(image.file().is_open());
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << share;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << share;
  }
}

TEST_F(Win32Images, AFileMadeAtAFreeNameDuringTheRunIsNotReplaced) {
  // Nothing was at the name as the run began; another program makes the
  // image first: the rename does not put the new one over it.
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
  ASSERT_TRUE(Write(image, "new"));
  WriteFile(dir_ / "game.c10", "their image");
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kReplaceFailed);
  EXPECT_EQ(static_cast<int>(last_failure.cause), static_cast<int>(platform::Cause::kChanged));
  EXPECT_FALSE(image.file().is_open());
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "their image");
}

TEST_F(Win32Images, NoOtherProgramCanTakeThePendingImage) {
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
  ASSERT_TRUE(Write(image, "new"));
  // Neither to delete or rename it, nor to keep it from being deleted.
  const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::pair<DWORD, DWORD> opens[] = {
      {DELETE, kShareAll},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {GENERIC_WRITE, kShareAll},
  };
  for (const auto& [access, share] : opens) {
    Held other(dir_ / fs::u8path(image.temporary.name()), access, share);
    EXPECT_FALSE(other.is_open()) << access << " " << share;
  }
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new");
}

// The system calls, as they were before a test replaced some of them.
platform::SystemCalls real_calls;

// Replaces the system calls that `change` changes, for one scope.
class FakedCalls {
 public:
  template <typename Change>
  explicit FakedCalls(Change change) {
    real_calls = platform::system_calls;
    change(platform::system_calls);
  }
  ~FakedCalls() { platform::system_calls = real_calls; }
  FakedCalls(const FakedCalls&) = delete;
  FakedCalls& operator=(const FakedCalls&) = delete;
};

// CloseHandle as it would be if the system had something left to report:
// the handle is closed, and the call fails.
BOOL WINAPI FailingClose(HANDLE handle) {
  real_calls.close_handle(handle);
  SetLastError(ERROR_IO_DEVICE);
  return FALSE;
}

TEST_F(Win32Images, AFailedCloseAfterTheRenameIsReported) {
  WriteFile(dir_ / "game.c10", "old image");
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
  ASSERT_TRUE(Write(image, "new"));
  FakedCalls faked([](auto& calls) { calls.close_handle = FailingClose; });
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kWriteFailed);
  EXPECT_FALSE(image.file().is_open());
  // The name already had the new file: there is no old image to go back to.
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

// Whether a console event could have gone ahead during each call that
// leaves the temporary file, or finds it, unmarked: its creation, the mark
// set on it then, and the rename.
struct EventSeen {
  std::optional<bool> at_create, at_mark, at_rename;
};
EventSeen event_seen;

bool EventCouldRun() {
  bool taken = TryAcquireSRWLockShared(&platform::unmarked_lock) != 0;
  if (taken) ReleaseSRWLockShared(&platform::unmarked_lock);
  return taken;
}

NTSTATUS NTAPI ObservedCreate(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                              IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                              ULONG share, ULONG disposition, ULONG options, void* extended,
                              ULONG extended_size) {
  if (disposition == FILE_CREATE) event_seen.at_create = EventCouldRun();
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

NTSTATUS NTAPI ObservedSetInformation(HANDLE handle, IO_STATUS_BLOCK* status, void* info,
                                      ULONG size, FILE_INFORMATION_CLASS kind) {
  NTSTATUS result = real_calls.set_information(handle, status, info, size, kind);
  // Seen once the call has done its work: the file is marked, or renamed.
  if (kind == FileRenameInformation) event_seen.at_rename = EventCouldRun();
  if (kind == FileDispositionInformation &&
      static_cast<FILE_DISPOSITION_INFORMATION*>(info)->DoDeleteFile && !event_seen.at_mark) {
    event_seen.at_mark = EventCouldRun();
  }
  return result;
}

TEST_F(Win32Images, AConsoleEventWaitsWhileTheTemporaryFileIsUnmarked) {
  // An event that ended the process between the creation of the temporary
  // file and its mark, or between clearing the mark and the rename, would
  // leave the file behind.
  event_seen = {};
  platform::PendingImage image;
  {
    FakedCalls faked([](auto& calls) {
      calls.create = ObservedCreate;
      calls.set_information = ObservedSetInformation;
    });
    ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
    // Between the two steps nothing holds an event up.
    EXPECT_TRUE(EventCouldRun());
    EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  }
  EXPECT_EQ(event_seen.at_create, std::optional<bool>(false));
  EXPECT_EQ(event_seen.at_mark, std::optional<bool>(false));
  EXPECT_EQ(event_seen.at_rename, std::optional<bool>(false));
  // And once the commit is done, nothing holds an event up.
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&platform::unmarked_lock));
  ReleaseSRWLockExclusive(&platform::unmarked_lock);
}

// Success that says a little more: an oplock broken on the way, a name
// that existed. Any status below 0x80000000 is success.
constexpr NTSTATUS kOplockBreakInProgress = 0x00000108;
constexpr NTSTATUS kObjectNameExists = 0x40000000;

NTSTATUS NTAPI InformativeCreate(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                                 IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                                 ULONG share, ULONG disposition, ULONG options, void* extended,
                                 ULONG extended_size) {
  NTSTATUS result = real_calls.create(handle, access, object, status, size, attributes, share,
                                      disposition, options, extended, extended_size);
  return result == 0 ? kOplockBreakInProgress : result;
}

NTSTATUS NTAPI InformativeSetInformation(HANDLE handle, IO_STATUS_BLOCK* status, void* info,
                                         ULONG size, FILE_INFORMATION_CLASS kind) {
  NTSTATUS result = real_calls.set_information(handle, status, info, size, kind);
  return result == 0 ? kObjectNameExists : result;
}

TEST_F(Win32Files, EverySuccessStatusIsSuccess) {
  struct Case {
    const char* what;
    void (*change)(platform::SystemCalls&);
  };
  const Case cases[] = {
      {"opens", [](auto& calls) { calls.create = InformativeCreate; }},
      {"marks and renames", [](auto& calls) { calls.set_information = InformativeSetInformation; }},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "game.c10", "old image");
    FakedCalls faked(c.change);
    platform::InputFile input;
    ASSERT_TRUE(OpenInput(Path("game.bin"), &input)) << c.what;
    platform::PendingImage image;
    bool created = CreatePendingImage(Path("game.c10"), input, &image);
    EXPECT_TRUE(created) << c.what;
    const std::string bytes = "new image";
    bool committed =
        created &&
        WriteAll(image.file(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) &&
        CommitImage(&image) == platform::CommitResult::kCommitted;
    platform::CloseInput(&input);
    EXPECT_TRUE(committed) << c.what;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), bytes) << c.what;
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
  }
}

constexpr NTSTATUS kUnexpectedNetworkError = static_cast<NTSTATUS>(0xC00000C4u);

// A network redirector that loses the answer: the rename happens, and the
// call fails.
NTSTATUS NTAPI RenameThatFailsAfterIt(HANDLE handle, IO_STATUS_BLOCK* status, void* info,
                                      ULONG size, FILE_INFORMATION_CLASS kind) {
  NTSTATUS result = real_calls.set_information(handle, status, info, size, kind);
  return kind == FileRenameInformation ? kUnexpectedNetworkError : result;
}

// The rename fails without happening.
NTSTATUS NTAPI RenameThatFails(HANDLE handle, IO_STATUS_BLOCK* status, void* info, ULONG size,
                               FILE_INFORMATION_CLASS kind) {
  if (kind == FileRenameInformation) return kUnexpectedNetworkError;
  return real_calls.set_information(handle, status, info, size, kind);
}

constexpr wchar_t kElsewhere[] = L"elsewhere.c10";

// The rename fails, and the file has neither of its two names after it.
NTSTATUS NTAPI RenameThatFailsElsewhere(HANDLE handle, IO_STATUS_BLOCK* status, void* info,
                                        ULONG size, FILE_INFORMATION_CLASS kind) {
  if (kind != FileRenameInformation)
    return real_calls.set_information(handle, status, info, size, kind);
  std::vector<std::uint64_t> storage(64);
  auto elsewhere = reinterpret_cast<FILE_RENAME_INFORMATION*>(storage.data());
  elsewhere->ReplaceIfExists = FALSE;
  elsewhere->RootDirectory = static_cast<FILE_RENAME_INFORMATION*>(info)->RootDirectory;
  elsewhere->FileNameLength = static_cast<ULONG>(std::wcslen(kElsewhere) * sizeof(wchar_t));
  std::wcscpy(elsewhere->FileName, kElsewhere);
  real_calls.set_information(handle, status, elsewhere,
                             static_cast<ULONG>(storage.size() * sizeof storage[0]), kind);
  return kUnexpectedNetworkError;
}

TEST_F(Win32Images, ARenameThatReportsAFailureIsACommitOnlyWhenTheImageHasItsName) {
  // Marked again for deletion, a file that was renamed would go once its
  // handle is closed, and the old image with it; a file whose name cannot
  // be told is left, unmarked, and the run fails.
  struct Case {
    const char* what;
    decltype(&RenameThatFails) rename;
    platform::CommitResult result;
    std::string image;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"renamed after all",
       RenameThatFailsAfterIt,
       platform::CommitResult::kCommitted,
       "new image",
       {"game.bin", "game.c10"}},
      {"not renamed",
       RenameThatFails,
       platform::CommitResult::kReplaceFailed,
       "old image",
       {"game.bin", "game.c10"}},
      {"renamed elsewhere",
       RenameThatFailsElsewhere,
       platform::CommitResult::kReplaceFailed,
       "old image",
       {"game.bin", "game.c10", "elsewhere.c10"}},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "game.c10", "old image");
    platform::PendingImage image;
    ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image)) << c.what;
    ASSERT_TRUE(Write(image, "new image")) << c.what;
    {
      FakedCalls faked([&](auto& calls) { calls.set_information = c.rename; });
      EXPECT_EQ(CommitImage(&image), c.result) << c.what;
    }
    EXPECT_FALSE(image.file().is_open()) << c.what;
    EXPECT_EQ(Names(), c.names) << c.what;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), c.image) << c.what;
    if (c.names.count("elsewhere.c10")) {
      EXPECT_EQ(ReadFile(dir_ / "elsewhere.c10"), "new image") << c.what;
      fs::remove(dir_ / "elsewhere.c10");
    }
  }
}

// The rename fails without happening, and no mark for deletion takes.
NTSTATUS NTAPI NeitherRenameNorMark(HANDLE handle, IO_STATUS_BLOCK* status, void* info, ULONG size,
                                    FILE_INFORMATION_CLASS kind) {
  if (kind == FileRenameInformation) return kUnexpectedNetworkError;
  if (kind == FileDispositionInformation &&
      static_cast<FILE_DISPOSITION_INFORMATION*>(info)->DoDeleteFile) {
    return kUnexpectedNetworkError;
  }
  return real_calls.set_information(handle, status, info, size, kind);
}

TEST_F(Win32Images, AMarkThatDoesNotTakeLeavesTheTemporaryFileNamed) {
  // Nothing then removes the file: it stays under its name, which the
  // temporary file tells with the reason, and nothing else changes.
  for (bool at_commit : {false, true}) {
    WriteFile(dir_ / "game.c10", "old image");
    platform::PendingImage image;
    if (at_commit) {
      ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
      ASSERT_TRUE(Write(image, "new image"));
    }
    {
      FakedCalls faked([](auto& calls) { calls.set_information = NeitherRenameNorMark; });
      if (at_commit) {
        EXPECT_EQ(CommitImage(&image), platform::CommitResult::kReplaceFailed);
      } else {
        EXPECT_FALSE(CreatePendingImage(Path("game.c10"), input_, &image));
      }
    }
    const platform::TemporaryFile& temporary = image.temporary;
    EXPECT_EQ(temporary.state(), platform::TemporaryFile::State::kDiscarded) << at_commit;
    EXPECT_FALSE(image.file().is_open()) << at_commit;
    const std::string left = temporary.left_behind();
    ASSERT_FALSE(left.empty()) << at_commit;
    EXPECT_EQ(temporary.left_why().code, static_cast<std::uint32_t>(ERROR_UNEXP_NET_ERR))
        << at_commit;
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", left})) << at_commit;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << at_commit;
    fs::remove(dir_ / fs::u8path(left));
  }
}

TEST_F(Win32Images, AnAbandonedImageLeavesEverythingAsItWas) {
  WriteFile(dir_ / "game.c10", "old image");
  for (bool explicitly : {true, false}) {
    {
      platform::PendingImage image;
      ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
      ASSERT_TRUE(Write(image, "new"));
      EXPECT_EQ(Names().size(), 3u);
      if (explicitly) platform::AbandonImage(&image);
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << explicitly;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << explicitly;
  }
}

TEST_F(Win32Images, AReplacedImageKeepsItsHiddenAndSystemAttributes) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (DWORD attributes :
       {DWORD{0}, DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM}, kKept}) {
    const fs::path old_image = dir_ / ("a" + std::to_string(attributes) + ".c10");
    WriteFile(old_image, "old image");
    ASSERT_TRUE(SetFileAttributesW(old_image.c_str(), attributes | FILE_ATTRIBUTE_ARCHIVE));
    platform::PendingImage image;
    ASSERT_TRUE(CreatePendingImage(old_image.u8string(), input_, &image));
    EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
    EXPECT_EQ(GetFileAttributesW(old_image.c_str()) & kKept, attributes);
  }
  // A new image is neither.
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("new.c10"), input_, &image));
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_EQ(GetFileAttributesW((dir_ / "new.c10").c_str()) & kKept, 0u);
}

TEST_F(Win32Images, TheTemporaryNameFitsBesideTheLongestImageName) {
  // 255 units, the most a name may have; the temporary name is cut to fit.
  const std::string name = std::string(251, 'n') + ".c10";
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path(name), input_, &image));
  EXPECT_LE(image.temporary.name().size(), 255u);
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", name}));
}

TEST_F(Win32Images, AnInputWhoseLastWriteTimeIsPutBackHasChanged) {
  // A writer that ignores the share mode (a POSIX program beside Wine, a
  // machine on the far side of a network share) can rewrite the input and
  // set its last-write time back, as rsync -t --inplace does. Setting a
  // time at all changes the file's change time, which is compared too.
  EXPECT_TRUE(platform::InputUnchanged(input_));
  {
    Held stamper(dir_ / "game.bin", FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(stamper.is_open());
    FILETIME created, accessed, written;
    ASSERT_TRUE(GetFileTime(stamper.handle(), &created, &accessed, &written));
    Sleep(20);
    ASSERT_TRUE(SetFileTime(stamper.handle(), nullptr, nullptr, &written));
  }
  EXPECT_FALSE(platform::InputUnchanged(input_));
}

TEST_F(Win32Files, AVerbatimPathIsUsedExactlyAsGiven) {
  // Under \\?\ a folder may be named "sub.", which is not "sub": the input
  // is read there, and the image made there.
  const std::wstring verbatim = L"\\\\?\\" + fs::absolute(dir_).wstring();
  ASSERT_TRUE(CreateDirectoryW((verbatim + L"\\sub.").c_str(), nullptr));
  ASSERT_TRUE(CopyFileW((verbatim + L"\\game.bin").c_str(),
                        (verbatim + L"\\sub.\\game.bin").c_str(), TRUE));
  ASSERT_TRUE(fs::create_directory(dir_ / "sub"));
  WriteFile(dir_ / "sub/game.c10", "another folder's image");
  const std::string folder = fs::path(verbatim + L"\\sub.\\").u8string();
  platform::InputFile input;
  ASSERT_TRUE(OpenInput(folder + "game.bin", &input));
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(folder + "game.c10", input, &image));
  const std::string bytes = "the new image";
  ASSERT_TRUE(
      WriteAll(image.file(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  platform::CloseInput(&input);
  EXPECT_EQ(ReadFile(fs::path(verbatim + L"\\sub.\\game.c10")), bytes);
  EXPECT_EQ(ReadFile(dir_ / "sub/game.c10"), "another folder's image");
}

// The whole of a file, read through a path used as it is.
std::string ReadVerbatim(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(none)";
  std::string bytes;
  char buffer[256];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

bool WriteVerbatim(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  return CloseHandle(file) && ok;
}

// Converts folder + "game.bin" into folder + "game.c10", with `bytes` as
// the image; returns what it read of the input, or why it failed.
std::string ConvertIn(const std::string& folder, const std::string& bytes) {
  platform::InputFile input;
  if (!OpenInput(folder + "game.bin", &input)) return "(not opened)";
  std::string read(64, '\0');
  std::int64_t got = Read(input.file, reinterpret_cast<std::uint8_t*>(read.data()), read.size());
  read.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  platform::PendingImage image;
  bool committed =
      CreatePendingImage(folder + "game.c10", input, &image) &&
      WriteAll(image.file(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) &&
      CommitImage(&image) == platform::CommitResult::kCommitted;
  platform::CloseInput(&input);
  return committed ? read : read + " (not committed)";
}

constexpr DWORD kShareAllModes = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What \\server\share\ stands for: the root of a share on another machine.
std::wstring share_folder;
constexpr wchar_t kShareRoot[] = L"\\\\server\\share\\";
// Whether an open of a folder that does not share everything fails.
bool sharing_checked = false;

// CreateFileW of a folder as Windows answers it where Wine does not: a
// trailing dot or space of each name on the way is stripped (Wine strips
// one dot), \\server\share\ is the root of a share (`share_folder` here),
// and, with `sharing_checked`, a folder opened without sharing reading,
// writing and deletion fails, as it would beside another program that
// holds the folder to rename it on a file system that checks the share
// mode of every open (Windows itself checks none for an open that asks
// only for attributes).
HANDLE WINAPI CreateFileAsWindows(const wchar_t* path, DWORD access, DWORD share,
                                  SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                                  HANDLE model) {
  std::wstring given = path;
  if (given.compare(0, 4, L"\\\\?\\") == 0) {
    return real_calls.create_file(path, access, share, security, disposition, flags, model);
  }
  if (sharing_checked && share != kShareAllModes) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring root = kShareRoot;
  if (given.compare(0, root.size(), root) == 0)
    given = share_folder + L"\\" + given.substr(root.size());
  std::wstring stripped;
  for (std::size_t at = 0; at <= given.size();) {
    std::size_t end = std::min(given.find_first_of(L"\\/", at), given.size());
    std::wstring name = given.substr(at, end - at);
    while (name != L"." && name != L".." && !name.empty() &&
           (name.back() == L'.' || name.back() == L' '))
      name.pop_back();
    stripped += name;
    if (end < given.size()) stripped += L'\\';
    at = end + 1;
  }
  return real_calls.create_file((L"\\\\?\\" + stripped).c_str(), access, share, security,
                                disposition, flags, model);
}

// NtCreateFile with `sharing_checked`: a folder opened by its name in the
// one before it without sharing everything fails, as CreateFileAsWindows
// fails such an open by its path.
NTSTATUS NTAPI CreateSharingChecked(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                                    IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                                    ULONG share, ULONG disposition, ULONG options, void* extended,
                                    ULONG extended_size) {
  if (sharing_checked && (options & FILE_DIRECTORY_FILE) != 0 && share != kShareAllModes) {
    return static_cast<NTSTATUS>(0xC0000043u);  // STATUS_SHARING_VIOLATION
  }
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

TEST_F(Win32Files, AFolderHeldWithoutSharingReadIsNoHindrance) {
  // Another program lists the folder and shares it for writing and
  // deletion only: the run needs no access to it that counts as reading,
  // whether the folder is opened by its path or by its exact name in the
  // one before it ("sub.", which Win32 would read as "sub").
  const std::wstring verbatim = L"\\\\?\\" + dir_.wstring();
  ASSERT_TRUE(CreateDirectoryW((verbatim + L"\\sub.").c_str(), nullptr));
  ASSERT_TRUE(WriteVerbatim(verbatim + L"\\sub.\\game.bin", "in sub."));
  const std::pair<std::string, std::string> folders[] = {
      {"", "program"},
      {"\\sub.", "in sub."},
  };
  for (const auto& [folder, input] : folders) {
    const std::wstring held = verbatim + fs::u8path(folder).wstring();
    {
      Held lister(held, FILE_LIST_DIRECTORY, FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  FILE_FLAG_BACKUP_SEMANTICS);
      ASSERT_TRUE(lister.is_open()) << folder;
      EXPECT_EQ(ConvertIn(dir_.u8string() + folder + "\\", "new image"), input) << folder;
    }
    EXPECT_EQ(ReadVerbatim(held + L"\\game.c10"), "new image") << folder;
  }
}

TEST_F(Win32Files, AFolderNameEndingInSpacesOrDotsIsThatFolder) {
  // Windows strips trailing spaces and dots from the names of a path, and
  // "sub \." would be "sub": the input is read in the folder named, and
  // the image made there, by ordinary paths as well as \\?\ ones. Wine
  // strips only dots, so the paths go to CreateFileW as Windows reads them
  // too; and on a share, whose root is where the path starts, not a folder
  // on the way.
  const std::wstring verbatim = L"\\\\?\\" + fs::absolute(dir_).wstring() + L"\\";
  const std::wstring names[] = {L"sub", L"sub ", L"sub  ", L"sub..", L"sub. .", L"sub."};
  for (const std::wstring& name : names) {
    ASSERT_TRUE(CreateDirectoryW((verbatim + name).c_str(), nullptr));
    ASSERT_TRUE(
        WriteVerbatim(verbatim + name + L"\\game.bin", "in [" + fs::path(name).u8string() + "]"));
  }
  share_folder = fs::absolute(dir_).wstring();
  struct Reading {
    const char* what;
    std::string root;
    bool as_windows;
  };
  const Reading readings[] = {
      {"as Wine reads it", Path(""), false},
      {"as Windows reads it", Path(""), true},
      {"on a share, as Windows reads it", fs::path(kShareRoot).u8string(), true},
  };
  for (const Reading& reading : readings) {
    std::optional<FakedCalls> faked;
    if (reading.as_windows)
      faked.emplace([](auto& calls) { calls.create_file = CreateFileAsWindows; });
    for (const std::wstring& name : names) {
      if (name == L"sub") continue;
      const std::string folder = fs::path(name).u8string();
      const std::string image = "image of [" + folder + "] " + reading.what;
      EXPECT_EQ(ConvertIn(reading.root + folder + "\\", image), "in [" + folder + "]")
          << folder << " " << reading.what;
      EXPECT_EQ(ReadVerbatim(verbatim + name + L"\\game.c10"), image) << folder;
    }
  }
  EXPECT_EQ(ReadVerbatim(verbatim + L"sub\\game.c10"), "(none)");
}

TEST_F(Win32Files, EveryFolderIsOpenedSharingEverything) {
  // The run holds a folder to name files in it, never to keep another
  // program from renaming or removing it, nor to fail beside one that
  // holds it so: by its path, by its exact name in the one before it, and
  // on a share.
  const std::wstring verbatim = L"\\\\?\\" + fs::absolute(dir_).wstring();
  ASSERT_TRUE(CreateDirectoryW((verbatim + L"\\sub.").c_str(), nullptr));
  ASSERT_TRUE(WriteVerbatim(verbatim + L"\\sub.\\game.bin", "in sub."));
  share_folder = fs::absolute(dir_).wstring();
  const std::pair<std::string, std::string> folders[] = {
      {Path(""), "program"},
      {Path("sub.\\"), "in sub."},
      {fs::path(kShareRoot).u8string() + "sub.\\", "in sub."},
  };
  sharing_checked = true;
  {
    FakedCalls faked([](auto& calls) {
      calls.create_file = CreateFileAsWindows;
      calls.create = CreateSharingChecked;
    });
    for (const auto& [folder, input] : folders) {
      EXPECT_EQ(ConvertIn(folder, "new image"), input) << folder;
    }
  }
  sharing_checked = false;
}

TEST_F(Win32Files, APathIsMadeVerbatimWhenItsFullFormReachesMaxPath) {
  // A short relative path in a deep current folder is long in full, and
  // reaches no file past MAX_PATH unless the system has long paths turned
  // on. The folder is as deep as a current folder may be.
  const std::string deep_name(MAX_PATH - 12 - 1 - dir_.u8string().size(), 'd');
  const fs::path deep = dir_ / deep_name;
  ASSERT_TRUE(fs::create_directory(deep));
  const std::wstring deep_path = fs::absolute(deep).wstring();
  ASSERT_EQ(deep_path.size(), static_cast<std::size_t>(MAX_PATH - 12));
  const std::wstring long_name = L"sub \\a-name-that-takes-it-past.bin";
  ASSERT_GE(deep_path.size() + 1 + long_name.size(), std::size_t{MAX_PATH});
  const std::wstring sub = L"\\\\?\\" + deep_path + L"\\sub ";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  ASSERT_TRUE(WriteVerbatim(sub + L"\\game.bin", "deep"));

  wchar_t saved[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(deep_path.c_str()));
  const std::pair<std::wstring, std::wstring> cases[] = {
      {long_name, L"\\\\?\\" + deep_path + L"\\" + long_name},
      {L"sub \\", L"sub \\"},  // 254 in full
      {L"x.bin", L"x.bin"},
      {L"\\\\?\\" + deep_path + L"\\" + long_name, L"\\\\?\\" + deep_path + L"\\" + long_name},
  };
  std::vector<std::wstring> reached;
  for (const auto& c : cases) reached.push_back(platform::Reachable(c.first));
  // In full, the image's temporary file in "sub " passes MAX_PATH too.
  const std::string converted = ConvertIn("sub \\", "deep image");
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reached[i], cases[i].second) << fs::path(cases[i].first).u8string();
  }
  EXPECT_EQ(converted, "deep");
  EXPECT_EQ(ReadVerbatim(sub + L"\\game.c10"), "deep image");
}

TEST_F(Win32Files, AnImageNameJustShortOfMaxPathStillConverts) {
  // The input's and the image's paths fit in MAX_PATH, the temporary
  // file's path does not: it is made by its name in the folder.
  const std::string folder_name(MAX_PATH - 1 - dir_.u8string().size() - 10, 'f');
  ASSERT_TRUE(fs::create_directory(dir_ / folder_name));
  fs::copy_file(dir_ / "game.bin", dir_ / folder_name / "game.bin");
  const std::string path = Path(folder_name + "\\game.c10");
  ASSERT_EQ(path.size(), static_cast<std::size_t>(MAX_PATH - 1));
  platform::InputFile input;
  ASSERT_TRUE(OpenInput(Path(folder_name + "\\game.bin"), &input));
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(path, input, &image));
  EXPECT_GE(Path(folder_name + "\\" + image.temporary.name()).size(), std::size_t{MAX_PATH});
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  platform::CloseInput(&input);
  EXPECT_TRUE(fs::exists(dir_ / folder_name / "game.c10"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / folder_name), fs::directory_iterator()), 2);
}

TEST_F(Win32Files, ADriveRelativePathKeepsItsDrive) {
  // C:game.bin is game.bin in drive C's current directory, and its image
  // C:game.c10 goes beside it.
  wchar_t saved[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  const std::string drive = dir_.u8string().substr(0, 2);
  platform::InputFile input;
  bool opened = OpenInput(drive + "game.bin", &input);
  platform::PendingImage image;
  bool created = opened && CreatePendingImage(drive + "game.c10", input, &image);
  platform::CommitResult result =
      created ? CommitImage(&image) : platform::CommitResult::kReplaceFailed;
  platform::CloseInput(&input);
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
  EXPECT_TRUE(opened) << drive;
  EXPECT_TRUE(created) << drive;
  EXPECT_EQ(result, platform::CommitResult::kCommitted);
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

// Every temporary name the run tried, and how many of them were taken by
// another program just before the run asked for them.
std::vector<std::wstring> tried_names;
int names_to_take = 0;

std::wstring NameIn(const OBJECT_ATTRIBUTES* object) {
  return std::wstring(object->ObjectName->Buffer, object->ObjectName->Length / sizeof(wchar_t));
}

// Another program makes a file under each of the first `names_to_take`
// temporary names, between the run's choice of the name and its creation.
NTSTATUS NTAPI CreateAfterAnother(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                                  IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                                  ULONG share, ULONG disposition, ULONG options, void* extended,
                                  ULONG extended_size) {
  // Whatever the run makes, rather than opens, is its temporary file.
  if (disposition != FILE_OPEN) {
    tried_names.push_back(NameIn(object));
    if (names_to_take > 0) {
      --names_to_take;
      HANDLE other;
      if (NT_SUCCESS(real_calls.create(&other, GENERIC_WRITE | SYNCHRONIZE, object, status, nullptr,
                                       FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                                       FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
        DWORD written;
        ::WriteFile(other, "another's", 9, &written, nullptr);
        CloseHandle(other);
      }
    }
  }
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

constexpr NTSTATUS kAccessDeniedStatus = static_cast<NTSTATUS>(0xC0000022u);

// The folder lets no file be made: the creation of the temporary file fails.
NTSTATUS NTAPI CreateRefused(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                             IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                             ULONG share, ULONG disposition, ULONG options, void* extended,
                             ULONG extended_size) {
  if (disposition == FILE_CREATE) {
    tried_names.push_back(NameIn(object));
    return kAccessDeniedStatus;
  }
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

TEST_F(Win32Images, ATemporaryNameInUseIsPassedOverAndLeftAlone) {
  struct Case {
    const char* what;
    decltype(&CreateRefused) create;
    int taken;
    bool created;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"three names in use", CreateAfterAnother, 3, true, 4},
      {"every name in use", CreateAfterAnother, platform::kNameAttempts, false,
       platform::kNameAttempts},
      {"no file may be made", CreateRefused, 0, false, 1},
  };
  for (const Case& c : cases) {
    tried_names.clear();
    names_to_take = c.taken;
    platform::PendingImage image;
    bool created;
    {
      FakedCalls faked([&](auto& calls) { calls.create = c.create; });
      created = CreatePendingImage(Path("game.c10"), input_, &image);
    }
    EXPECT_EQ(created, c.created) << c.what;
    EXPECT_EQ(tried_names.size(), c.attempts) << c.what;
    EXPECT_EQ(std::set<std::wstring>(tried_names.begin(), tried_names.end()).size(),
              tried_names.size())
        << c.what;
    if (created) {
      ASSERT_FALSE(tried_names.empty()) << c.what;
      EXPECT_EQ(fs::path(image.temporary.name()).wstring(), tried_names.back()) << c.what;
      ASSERT_TRUE(Write(image, "new image"));
      EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted) << c.what;
      EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new image") << c.what;
    } else {
      EXPECT_FALSE(image.file().is_open()) << c.what;
    }
    // Another program's files stay as it made them.
    const std::size_t taken = std::min(static_cast<std::size_t>(c.taken), tried_names.size());
    for (std::size_t i = 0; i < taken; ++i) {
      EXPECT_EQ(ReadFile(dir_ / tried_names[i]), "another's") << c.what;
      fs::remove(dir_ / tried_names[i]);
    }
    fs::remove(dir_ / "game.c10");
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin"})) << c.what;
  }
}

// A read that fails as a device, or a lock held by another program, makes
// it fail.
DWORD read_error = 0;
BOOL WINAPI FailingRead(HANDLE, void*, DWORD, DWORD* got, OVERLAPPED*) {
  *got = 0;
  SetLastError(read_error);
  return FALSE;
}

TEST_F(Win32Files, AFailedReadIsNeverTheEndOfTheInput) {
  struct Case {
    const char* what;
    DWORD error;  // 0: a real handle that may not read
    platform::Cause cause;
  };
  const Case cases[] = {
      {"not open for reading", 0, platform::Cause::kNoPermission},
      {"an I/O error", ERROR_IO_DEVICE, platform::Cause::kIo},
      {"a locked region", ERROR_LOCK_VIOLATION, platform::Cause::kHeld},
      {"a lost network", ERROR_NETNAME_DELETED, platform::Cause::kSystem},
  };
  WriteFile(dir_ / "write-only.bin", "program");
  for (const Case& c : cases) {
    Held writer(dir_ / "write-only.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(writer.is_open());
    platform::InputFile input;
    ASSERT_TRUE(OpenInput(Path("game.bin"), &input)) << c.what;
    const platform::File write_only = {reinterpret_cast<std::intptr_t>(writer.handle())};
    std::uint8_t data[16];
    last_failure = {};
    std::int64_t got;
    {
      read_error = c.error;
      FakedCalls faked([&](auto& calls) {
        if (c.error != 0) calls.read = FailingRead;
      });
      got = Read(c.error != 0 ? input.file : write_only, data, sizeof data);
    }
    platform::CloseInput(&input);
    EXPECT_EQ(got, -1) << c.what;
    EXPECT_EQ(last_failure.cause, c.cause) << c.what;
  }
}

TEST(Win32Paths, AFullPathOfMaxPathOrMoreIsMadeVerbatim) {
  // MAX_PATH counts the terminating zero: 259 units still reach a file.
  const auto folders = [](const std::wstring& root, std::size_t length) {
    std::wstring path = root;
    while (path.size() < length) path += path.size() % 50 == 49 ? L'\\' : L'f';
    path.back() = L'x';
    return path;
  };
  const std::wstring at_259 = folders(L"C:\\", 259);
  const std::wstring at_260 = folders(L"C:\\", 260);
  const std::wstring unc_259 = folders(L"\\\\server\\share\\", 259);
  const std::wstring unc_260 = folders(L"\\\\server\\share\\", 260);
  const std::wstring device = folders(L"\\\\.\\C:\\", 300);
  const std::wstring verbatim = folders(L"\\\\?\\C:\\", 300);
  const std::pair<std::wstring, std::wstring> cases[] = {
      {at_259, at_259},
      {at_260, L"\\\\?\\" + at_260},
      {unc_259, unc_259},
      {unc_260, L"\\\\?\\UNC\\" + unc_260.substr(2)},
      {device, device},
      {verbatim, verbatim},
      {L"C:\\short\\game.bin", L"C:\\short\\game.bin"},
  };
  for (const auto& [path, reachable] : cases) {
    EXPECT_EQ(platform::Reachable(path), reachable) << fs::path(path).u8string();
  }
}

TEST_F(Win32Files, DotAndDotDotInAFolderPathAreFollowedOnlyWhereWin32ReadsThem) {
  // A folder named exactly (one that ends in a dot or a space) is opened by
  // its name in the one before it: a "." after it stays in it, and a ".."
  // after it is not followed.
  const std::wstring verbatim = L"\\\\?\\" + dir_.wstring() + L"\\";
  for (const wchar_t* name : {L"sub", L"sub."}) {
    ASSERT_TRUE(CreateDirectoryW((verbatim + name).c_str(), nullptr));
    ASSERT_TRUE(WriteVerbatim(verbatim + name + L"\\game.bin", "in " + fs::path(name).u8string()));
  }
  const std::pair<std::string, std::string> cases[] = {
      {".\\", "program"},
      {"sub\\..\\", "program"},
      {"sub\\.\\", "in sub"},
      {".\\sub\\", "in sub"},
      {"sub.\\.\\", "in sub."},
      {".\\sub.\\", "in sub."},
      {"sub.\\..\\", "(not opened)"},
  };
  for (const auto& [folder, read] : cases) {
    EXPECT_EQ(ConvertIn(Path(folder), "image"), read) << folder;
  }
  EXPECT_EQ(ReadVerbatim(verbatim + L"game.c10"), "image");
  EXPECT_EQ(ReadVerbatim(verbatim + L"sub\\game.c10"), "image");
  EXPECT_EQ(ReadVerbatim(verbatim + L"sub.\\game.c10"), "image");
}

// How the console handler ended the process, had it been allowed to.
std::optional<UINT> terminated_with;
BOOL WINAPI RecordedTerminate(HANDLE process, UINT status) {
  if (GetProcessId(process) == GetCurrentProcessId()) terminated_with = status;
  // What the handler holds for ever, given back so that the tests go on.
  ReleaseSRWLockShared(&platform::unmarked_lock);
  ExitThread(0);
}

DWORD WINAPI DeliverConsoleEvent(void*) {
  platform::OnConsoleControl(CTRL_C_EVENT);
  return 0;
}

TEST(Win32Console, AConsoleEventWaitsForTheCommitLockThenEndsTheProcess) {
  terminated_with.reset();
  FakedCalls faked([](auto& calls) { calls.terminate = RecordedTerminate; });
  // Held as a commit holds it while the temporary file is unmarked.
  AcquireSRWLockExclusive(&platform::unmarked_lock);
  HANDLE event = CreateThread(nullptr, 0, DeliverConsoleEvent, nullptr, 0, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(terminated_with.has_value());
  ReleaseSRWLockExclusive(&platform::unmarked_lock);
  EXPECT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(event);
  EXPECT_EQ(terminated_with, std::optional<UINT>(STATUS_CONTROL_C_EXIT));
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&platform::unmarked_lock));
  ReleaseSRWLockExclusive(&platform::unmarked_lock);
}

// The calls of a commit on a remote volume, in order, and how its flush
// fares.
std::vector<std::string> remote_calls;
bool volume_answers = true;
bool flush_fails = false;

NTSTATUS NTAPI RemoteVolume(HANDLE, IO_STATUS_BLOCK*, void* info, ULONG,
                            FS_INFORMATION_CLASS kind) {
  if (!volume_answers) return kUnexpectedNetworkError;
  if (kind != FileFsDeviceInformation) return static_cast<NTSTATUS>(0xC0000003u);
  *static_cast<FILE_FS_DEVICE_INFORMATION*>(info) = {FILE_DEVICE_NETWORK_FILE_SYSTEM, 0x10};
  return 0;
}

BOOL WINAPI RecordedFlush(HANDLE handle) {
  remote_calls.push_back("flush");
  if (flush_fails) {
    SetLastError(ERROR_UNEXP_NET_ERR);
    return FALSE;
  }
  return real_calls.flush(handle);
}

NTSTATUS NTAPI RecordedSetInformation(HANDLE handle, IO_STATUS_BLOCK* status, void* info,
                                      ULONG size, FILE_INFORMATION_CLASS kind) {
  if (kind == FileRenameInformation) remote_calls.push_back("rename");
  if (kind == FileDispositionInformation) {
    remote_calls.push_back(
        static_cast<FILE_DISPOSITION_INFORMATION*>(info)->DoDeleteFile ? "mark" : "unmark");
  }
  return real_calls.set_information(handle, status, info, size, kind);
}

TEST_F(Win32Images, OnARemoteVolumeTheImageIsFlushedWhileTheOldOneStands) {
  struct Case {
    const char* what;
    bool remote, answers, fails;
    std::vector<std::string> calls;
    platform::CommitResult result;
    std::string image;
  };
  const Case cases[] = {
      {"a local volume",
       false,
       true,
       false,
       {"mark", "unmark", "rename"},
       platform::CommitResult::kCommitted,
       "new image"},
      {"a remote volume",
       true,
       true,
       false,
       {"mark", "flush", "unmark", "rename"},
       platform::CommitResult::kCommitted,
       "new image"},
      {"a volume that does not answer",
       true,
       false,
       false,
       {"mark", "flush", "unmark", "rename"},
       platform::CommitResult::kCommitted,
       "new image"},
      {"a failed flush",
       true,
       true,
       true,
       {"mark", "flush"},
       platform::CommitResult::kWriteFailed,
       "old image"},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "game.c10", "old image");
    remote_calls.clear();
    volume_answers = c.answers;
    flush_fails = c.fails;
    platform::CommitResult result;
    {
      FakedCalls faked([&](auto& calls) {
        if (c.remote) calls.query_volume = RemoteVolume;
        calls.flush = RecordedFlush;
        calls.set_information = RecordedSetInformation;
      });
      platform::PendingImage image;
      ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image)) << c.what;
      ASSERT_TRUE(Write(image, "new image")) << c.what;
      last_failure = {};
      result = CommitImage(&image);
    }
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(remote_calls, c.calls) << c.what;
    if (c.fails) {
      EXPECT_EQ(last_failure.code, static_cast<std::uint32_t>(ERROR_UNEXP_NET_ERR)) << c.what;
    }
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), c.image) << c.what;
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
  }
}

// A write that fails as the system says.
DWORD write_error = 0;
BOOL WINAPI FailingWrite(HANDLE, const void*, DWORD, DWORD* written, OVERLAPPED*) {
  *written = 0;
  SetLastError(write_error);
  return write_error == 0;
}

// The creation of the temporary file fails as the system says.
NTSTATUS create_status = 0;
NTSTATUS NTAPI FailingCreate(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                             IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                             ULONG share, ULONG disposition, ULONG options, void* extended,
                             ULONG extended_size) {
  if (disposition == FILE_CREATE) return create_status;
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

TEST_F(Win32Files, EachFailureSaysWhy) {
  using platform::Cause;
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\vorcask-cause-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  fs::create_directory(dir_ / "folder.bin");
  fs::create_directory(dir_ / "folder.c10");
  // A folder that only its exact name in the one before it opens.
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + dir_.wstring() + L"\\sub.").c_str(), nullptr));
  ASSERT_TRUE(WriteVerbatim(L"\\\\?\\" + dir_.wstring() + L"\\sub.\\game.bin", "in sub."));
  WriteFile(dir_ / "held.bin", "held");
  WriteFile(dir_ / "read-only.c10", "old image");
  SetFileAttributesW((dir_ / "read-only.c10").c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFile(dir_ / "held.c10", "old image");

  // The input of each case, opened, and what the case does with it: its
  // failure, or none.
  auto open = [&](const std::string& path) {
    last_failure = {};
    platform::InputFile input;
    if (OpenInput(path, &input)) platform::CloseInput(&input);
    return last_failure;
  };
  auto create = [&](const std::string& image_path) {
    last_failure = {};
    platform::InputFile input;
    if (!OpenInput(Path("game.bin"), &input)) return platform::Failure{Cause::kNone, 1};
    platform::PendingImage image;
    if (CreatePendingImage(image_path, input, &image)) platform::AbandonImage(&image);
    platform::CloseInput(&input);
    return last_failure;
  };
  auto create_failing = [&](NTSTATUS status) {
    create_status = status;
    FakedCalls faked([](auto& calls) { calls.create = FailingCreate; });
    return create(Path("game.c10"));
  };
  auto write_failing = [&](DWORD error) {
    write_error = error;
    last_failure = {};
    platform::InputFile input;
    if (!OpenInput(Path("game.bin"), &input)) return platform::Failure{Cause::kNone, 1};
    platform::PendingImage image;
    if (CreatePendingImage(Path("game.c10"), input, &image)) {
      FakedCalls faked([](auto& calls) { calls.write = FailingWrite; });
      const std::uint8_t bytes[] = {1, 2, 3};
      WriteAll(image.file(), bytes, sizeof bytes);
      platform::AbandonImage(&image);
    }
    platform::CloseInput(&input);
    return last_failure;
  };
  auto commit_held = [&]() {
    // Held sharing deletion, the old image is seen only as the rename fails.
    last_failure = {};
    platform::InputFile input;
    if (!OpenInput(Path("game.bin"), &input)) return platform::Failure{Cause::kNone, 1};
    platform::PendingImage image;
    if (CreatePendingImage(Path("held.c10"), input, &image)) {
      Held holder(dir_ / "held.c10", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
      CommitImage(&image);
    }
    platform::CloseInput(&input);
    return last_failure;
  };

  struct Case {
    const char* what;
    std::function<platform::Failure()> fail;
    Cause cause;
  };
  const Case cases[] = {
      {"no such input", [&] { return open(Path("none.bin")); }, Cause::kNoSuchFile},
      {"no such folder", [&] { return open(Path("none\\game.bin")); }, Cause::kNoSuchFile},
      {"a file on the way", [&] { return open(Path("game.bin\\x.bin")); }, Cause::kNoSuchFile},
      {"a file on the way in an exactly named folder",
       [&] { return open(Path("sub.\\game.bin\\x.bin")); }, Cause::kNoSuchFile},
      {"a folder as input", [&] { return open(Path("folder.bin")); }, Cause::kFolder},
      {"a pipe as input", [&] { return open(fs::path(pipe_name).u8string()); }, Cause::kNotAFile},
      {"a device as input", [&] { return open("NUL"); }, Cause::kNotAFile},
      {"an input held without sharing read",
       [&] {
         Held holder(dir_ / "held.bin", GENERIC_READ, 0);
         return open(Path("held.bin"));
       },
       Cause::kHeld},
      {"a folder at the image's name", [&] { return create(Path("folder.c10")); }, Cause::kFolder},
      {"a read-only image", [&] { return create(Path("read-only.c10")); }, Cause::kReadOnlyFile},
      {"an image held without sharing deletion",
       [&] {
         Held holder(dir_ / "held.c10", GENERIC_READ, FILE_SHARE_READ);
         return create(Path("held.c10"));
       },
       Cause::kHeld},
      {"an image held sharing deletion", commit_held, Cause::kHeld},
      {"a folder that takes no new file",
       [&] { return create_failing(static_cast<NTSTATUS>(0xC0000022u)); }, Cause::kMayNotMakeFiles},
      {"a full disk at the creation",
       [&] { return create_failing(static_cast<NTSTATUS>(0xC000007Fu)); }, Cause::kDiskFull},
      {"a write-protected disk", [&] { return create_failing(static_cast<NTSTATUS>(0xC00000A2u)); },
       Cause::kReadOnlyFileSystem},
      {"a full disk", [&] { return write_failing(ERROR_DISK_FULL); }, Cause::kDiskFull},
      {"a used-up quota", [&] { return write_failing(1295); }, Cause::kDiskFull},
      {"a write that makes no progress", [&] { return write_failing(0); }, Cause::kDiskFull},
      {"a file-size limit", [&] { return write_failing(ERROR_FILE_TOO_LARGE); },
       Cause::kFileSizeLimit},
      {"an I/O error", [&] { return write_failing(ERROR_IO_DEVICE); }, Cause::kIo},
  };
  for (const Case& c : cases) {
    const platform::Failure failure = c.fail();
    EXPECT_EQ(failure.cause, c.cause) << c.what << " (code " << failure.code << ")";
  }
  CloseHandle(pipe);
  EXPECT_EQ(ReadFile(dir_ / "held.c10"), "old image");
  EXPECT_EQ(ReadFile(dir_ / "read-only.c10"), "old image");
}

// WriteFile as a pipe, a busy share or a signal-interrupted device may
// answer: at most `most_written` bytes a call, kept in `written_bytes`. A
// write that went on past all of them fails, so that a loop that never
// ends cannot fill the memory.
std::string written_bytes;
DWORD most_written = 0;
BOOL WINAPI ShortWrite(HANDLE, const void* data, DWORD size, DWORD* written, OVERLAPPED*) {
  if (written_bytes.size() > 1000) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  *written = std::min(size, most_written);
  written_bytes.append(static_cast<const char*>(data), *written);
  return TRUE;
}

TEST(Win32Writes, AShortWriteIsResumedWhereItStopped) {
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (DWORD most : {DWORD{1}, DWORD{7}, DWORD{35}}) {
    written_bytes.clear();
    most_written = most;
    bool written;
    {
      FakedCalls faked([](auto& calls) { calls.write = ShortWrite; });
      written = WriteAll(platform::File{}, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         bytes.size());
    }
    EXPECT_TRUE(written) << most;
    EXPECT_EQ(written_bytes, bytes) << most;
  }
}

// The look at the image's name is refused access, as Windows refuses it
// where the file's ACL denies this user deletion (Wine keeps no ACLs).
NTSTATUS NTAPI LookRefused(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                           IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                           ULONG share, ULONG disposition, ULONG options, void* extended,
                           ULONG extended_size) {
  if (disposition != FILE_OPEN) tried_names.push_back(NameIn(object));
  if (disposition == FILE_OPEN && (access & DELETE) != 0 && NameIn(object) == L"game.c10") {
    return kAccessDeniedStatus;
  }
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

TEST_F(Win32Images, AnImageThisUserMayNotReplaceIsRefusedBeforeAnythingIsMade) {
  WriteFile(dir_ / "game.c10", "old image");
  tried_names.clear();
  last_failure = {};
  platform::PendingImage image;
  bool created;
  {
    FakedCalls faked([](auto& calls) { calls.create = LookRefused; });
    created = CreatePendingImage(Path("game.c10"), input_, &image);
  }
  EXPECT_FALSE(created);
  EXPECT_EQ(last_failure.cause, platform::Cause::kMayNotReplace);
  EXPECT_TRUE(tried_names.empty());
  EXPECT_FALSE(image.temporary.made());
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
}

// The look through the image's name answers as for a link there that
// leads nowhere; a file at the name stands for the link itself, which a
// look at the name, not through it, finds.
NTSTATUS dangling_status = 0;
NTSTATUS NTAPI DanglingLink(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                            IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes,
                            ULONG share, ULONG disposition, ULONG options, void* extended,
                            ULONG extended_size) {
  const bool through_name =
      disposition == FILE_OPEN && NameIn(object) == L"game.c10" &&
      (options & FILE_OPEN_REPARSE_POINT) == 0 &&
      (access & (DELETE | FILE_READ_ATTRIBUTES)) == (DELETE | FILE_READ_ATTRIBUTES);
  if (through_name) return dangling_status;
  return real_calls.create(handle, access, object, status, size, attributes, share, disposition,
                           options, extended, extended_size);
}

TEST_F(Win32Images, ALinkThatLeadsNowhereIsReplacedLikeAFile) {
  // The name is taken: the rename at the end replaces what is there, as
  // it replaces a file (without replacing, it would fail, and say that
  // something came to the name during the run).
  struct Case {
    const char* what;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"Windows: a link to a missing file", static_cast<NTSTATUS>(0xC0000034u)},
      {"Wine: a link to a missing file", static_cast<NTSTATUS>(0xC000000Fu)},
      {"a link into a missing folder", static_cast<NTSTATUS>(0xC000003Au)},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "game.c10", "the link");
    dangling_status = c.status;
    platform::PendingImage image;
    bool created;
    {
      FakedCalls faked([](auto& calls) { calls.create = DanglingLink; });
      created = CreatePendingImage(Path("game.c10"), input_, &image);
    }
    ASSERT_TRUE(created) << c.what;
    EXPECT_NE(image.at_name.kind, platform::Snapshot::Kind::kNothing) << c.what;
    ASSERT_TRUE(Write(image, "new image")) << c.what;
    EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted) << c.what;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new image") << c.what;
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
  }
}

}  // namespace
}  // namespace vorcask
