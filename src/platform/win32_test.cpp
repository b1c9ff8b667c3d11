// SPDX-License-Identifier: MIT
// The Win32 platform: CharUpperBuffW and CharLowerBuffW for case, the ANSI
// code page for the tape name's bytes, file names that survive the trip
// between UTF-16 and the 8-bit form used inside the program, what counts as
// input, and the pending image's temporary file, renamed or deleted through
// its handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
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
#include "platform/win32_calls.h"
#include "rules/rules.h"

namespace vorcask {
namespace {

namespace fs = std::filesystem;

constexpr TextMapping kPlatformText = {platform::UpperCase, platform::LowerCase,
                                       platform::NarrowPerCharacter};

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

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

// One UTF-16 code unit in the 8-bit form: UTF-8, a surrogate alone taking
// the three bytes of its number.
std::string EightBit(std::uint32_t unit) {
  auto byte = [](std::uint32_t b) { return static_cast<char>(b); };
  if (unit < 0x80) return {byte(unit)};
  if (unit < 0x800) return {byte(0xC0 | (unit >> 6)), byte(0x80 | (unit & 0x3F))};
  return {byte(0xE0 | (unit >> 12)), byte(0x80 | ((unit >> 6) & 0x3F)), byte(0x80 | (unit & 0x3F))};
}

TEST(Win32Text, CaseMappingIsTheSystems) {
  EXPECT_EQ(platform::UpperCase("caf\xc3\xa9 az"), "CAF\xc3\x89 AZ");
  EXPECT_EQ(platform::LowerCase("\xc3\x80"
                                "B.BIN"),
            "\xc3\xa0"
            "b.bin");
  EXPECT_EQ(platform::UpperCase("\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0"),
            "\xd0\x98\xd0\x93\xd0\xa0\xd0\x90");
  // Mapped by length: a zero unit does not end the text.
  EXPECT_EQ(platform::UpperCase(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(platform::LowerCase(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Win32Text, UnpairedSurrogatesSurvive) {
  // U+D800 alone: a name Windows allows and UTF-8 cannot spell.
  EXPECT_EQ(platform::UpperCase("\xed\xa0\x80x"), "\xed\xa0\x80X");
  EXPECT_EQ(OutputPathFor("\xed\xa0\x80.BIN", kPlatformText), "\xed\xa0\x80.c10");
}

TEST(Win32Text, TapeNameCountsCodeUnitsAndNarrowsThroughTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "expectations are for code page 1252, not " << GetACP();
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9.bin", "CAF\xc9    "},
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.bin", "????    "},
      // U+1F600 takes two code units, and each becomes one '?'.
      {"a\xf0\x9f\x98\x80"
       "b.bin",
       "A??B    "},
      {"\xed\xa0\x80z", "?Z      "},
      {"x\xe2\x82\xac.bin", "X\x80      "},
      // No look-alikes: U+221A is not a 'v', U+0131 not an 'i', U+221E not an '8'.
      {"\xe2\x88\x9ax.bin", "?X      "},
      {"\xc4\xb1x.bin", "?X      "},
      {"a\xe2\x88\x9e.bin", "A?      "},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(AsString(TapeNameFor(path, kPlatformText)), name) << path;
}

// Whatever the code page: each character on the tape is the exact one-byte
// form of the upper-cased character, or '?'.
TEST(Win32Text, EveryCodeUnitNarrowsToItsOwnByteOrAQuestionMark) {
  RecordProperty("ansi_code_page", std::to_string(GetACP()));
  std::vector<std::string> wrong;
  for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    // These mean something in a path.
    if (unit == '/' || unit == '\\' || unit == '"' || unit == '.' || unit == ' ') continue;
    TapeName name = TapeNameFor(EightBit(unit) + ".bin", kPlatformText);
    wchar_t upper = static_cast<wchar_t>(unit);
    ASSERT_EQ(CharUpperBuffW(&upper, 1), 1u);
    char byte = static_cast<char>(name[0]);
    wchar_t back = 0;
    bool exact =
        byte == '?' || (MultiByteToWideChar(CP_ACP, 0, &byte, 1, &back, 1) == 1 && back == upper);
    bool lower_case = byte >= 'a' && byte <= 'z';
    if (!exact || lower_case || AsString(name).substr(1) != std::string(7, ' ')) {
      char hex[8];
      snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(unit));
      wrong.push_back(hex + (" gives " + AsString(name)));
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " units, the first: " << wrong.front();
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

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorcask-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    WriteFile(dir_ / "game.bin", "program");
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(dir_, ignored);
  }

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
    return WriteAll(image.file, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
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
  EXPECT_EQ(input.size, 7u);
  // While it is open no one may write it; so it stays what it was.
  {
    Held writer(dir_ / "game.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    DWORD error = GetLastError();
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_TRUE(platform::InputUnchanged(input));
  std::uint8_t data[16];
  EXPECT_EQ(Read(input.file, data, sizeof data), 7);
  EXPECT_EQ(Read(input.file, data, sizeof data), 0);
  platform::CloseInput(&input);
}

TEST_F(Win32Images, CommitReplacesTheOldImageWithTheTemporaryFile) {
  WriteFile(dir_ / "game.c10", std::string(5000, 'x'));
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
  EXPECT_EQ(image.name, "game.c10");
  // Beside the image, named after it, with a random part.
  const std::string& name = image.temporary_name;
  const std::string shape = platform::TemporaryName("game.c10", "000000");
  EXPECT_EQ(name.substr(0, shape.size() - 6), shape.substr(0, shape.size() - 6)) << name;
  EXPECT_EQ(name.size(), shape.size()) << name;
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", name}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), std::string(5000, 'x'));

  const std::string image_bytes = "the new image";
  ASSERT_TRUE(Write(image, image_bytes));
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_FALSE(image.file.is_open());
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
    EXPECT_FALSE(image.file.is_open()) << c.what;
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
    EXPECT_FALSE(image.file.is_open());
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << share;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << share;
  }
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
    Held other(dir_ / fs::u8path(image.temporary_name), access, share);
    EXPECT_FALSE(other.is_open()) << access << " " << share;
  }
  EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new");
}

// The system calls, as they were before a test replaced some of them.
platform::win32::SystemCalls real_calls;

// Replaces the system calls that `change` changes, for one scope.
class FakedCalls {
 public:
  template <typename Change>
  explicit FakedCalls(Change change) {
    real_calls = platform::win32::calls;
    change(platform::win32::calls);
  }
  ~FakedCalls() { platform::win32::calls = real_calls; }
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
  EXPECT_FALSE(image.file.is_open());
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
  bool taken = TryAcquireSRWLockShared(&platform::win32::commit_lock) != 0;
  if (taken) ReleaseSRWLockShared(&platform::win32::commit_lock);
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
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&platform::win32::commit_lock));
  ReleaseSRWLockExclusive(&platform::win32::commit_lock);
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
    void (*change)(platform::win32::SystemCalls&);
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
        WriteAll(image.file, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) &&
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

TEST_F(Win32Images, ARenameThatHappenedDespiteItsFailureIsACommit) {
  // Marked again for deletion, the new image would go once its handle is
  // closed, and the old one is gone already.
  WriteFile(dir_ / "game.c10", "old image");
  platform::PendingImage image;
  ASSERT_TRUE(CreatePendingImage(Path("game.c10"), input_, &image));
  ASSERT_TRUE(Write(image, "new image"));
  {
    FakedCalls faked([](auto& calls) { calls.set_information = RenameThatFailsAfterIt; });
    EXPECT_EQ(CommitImage(&image), platform::CommitResult::kCommitted);
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new image");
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
  // Nothing then removes the file; the image goes on naming it, and nothing
  // else changes.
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
    EXPECT_EQ(image.state, platform::PendingImage::State::kAbandoned) << at_commit;
    EXPECT_FALSE(image.file.is_open()) << at_commit;
    ASSERT_FALSE(image.temporary_name.empty()) << at_commit;
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", image.temporary_name}))
        << at_commit;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << at_commit;
    fs::remove(dir_ / fs::u8path(image.temporary_name));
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
  EXPECT_LE(image.temporary_name.size(), 255u);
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
  // Only a verbatim path can remove such a folder again.
  struct RemovedAtTheEnd {
    std::wstring folder;
    ~RemovedAtTheEnd() {
      DeleteFileW((folder + L"\\game.bin").c_str());
      DeleteFileW((folder + L"\\game.c10").c_str());
      RemoveDirectoryW(folder.c_str());
    }
  } removed{verbatim + L"\\sub."};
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
      WriteAll(image.file, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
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

// Folders with names that only a \\?\ path can make or remove, each holding
// game.bin and perhaps game.c10; removed at the end of scope.
struct VerbatimFolders {
  std::vector<std::wstring> folders;
  ~VerbatimFolders() {
    for (const std::wstring& folder : folders) {
      DeleteFileW((folder + L"\\game.bin").c_str());
      DeleteFileW((folder + L"\\game.c10").c_str());
      RemoveDirectoryW(folder.c_str());
    }
  }
};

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
      WriteAll(image.file, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) &&
      CommitImage(&image) == platform::CommitResult::kCommitted;
  platform::CloseInput(&input);
  return committed ? read : read + " (not committed)";
}

TEST_F(Win32Images, AFolderHeldWithoutSharingReadIsNoHindrance) {
  // Another program lists the folder and shares it for writing and
  // deletion only: the run needs no access to it that counts as reading.
  {
    Held lister(dir_, FILE_LIST_DIRECTORY, FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(lister.is_open());
    EXPECT_EQ(ConvertIn(Path(""), "new image"), "program");
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new image");
}

TEST_F(Win32Files, AFolderNameEndingInSpacesOrDotsIsThatFolder) {
  // Windows strips trailing spaces and dots from the last part of a path,
  // and "sub \." would be "sub": the input is read in the folder named,
  // and the image made there, by ordinary paths as well as \\?\ ones.
  const std::wstring verbatim = L"\\\\?\\" + fs::absolute(dir_).wstring() + L"\\";
  const std::wstring names[] = {L"sub", L"sub ", L"sub  ", L"sub..", L"sub. .", L"sub."};
  VerbatimFolders made;
  for (const std::wstring& name : names) {
    ASSERT_TRUE(CreateDirectoryW((verbatim + name).c_str(), nullptr));
    made.folders.push_back(verbatim + name);
    ASSERT_TRUE(
        WriteVerbatim(verbatim + name + L"\\game.bin", "in [" + fs::path(name).u8string() + "]"));
  }
  for (const std::wstring& name : names) {
    if (name == L"sub") continue;
    const std::string folder = fs::path(name).u8string();
    EXPECT_EQ(ConvertIn(Path(folder + "\\"), "image of [" + folder + "]"), "in [" + folder + "]");
    EXPECT_EQ(ReadVerbatim(verbatim + name + L"\\game.c10"), "image of [" + folder + "]") << folder;
  }
  EXPECT_EQ(ReadVerbatim(verbatim + L"sub\\game.c10"), "(none)");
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
  VerbatimFolders made{{L"\\\\?\\" + deep_path + L"\\sub "}};
  ASSERT_TRUE(CreateDirectoryW(made.folders[0].c_str(), nullptr));
  ASSERT_TRUE(WriteVerbatim(made.folders[0] + L"\\game.bin", "deep"));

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
  for (const auto& c : cases) reached.push_back(platform::win32::Reachable(c.first));
  // In full, the image's temporary file in "sub " passes MAX_PATH too.
  const std::string converted = ConvertIn("sub \\", "deep image");
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reached[i], cases[i].second) << fs::path(cases[i].first).u8string();
  }
  EXPECT_EQ(converted, "deep");
  EXPECT_EQ(ReadVerbatim(made.folders[0] + L"\\game.c10"), "deep image");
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
  EXPECT_GE(Path(folder_name + "\\" + image.temporary_name).size(), std::size_t{MAX_PATH});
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

}  // namespace
}  // namespace vorcask
