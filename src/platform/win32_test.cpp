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

#include "platform/platform.h"
#include "platform/win32_calls.h"
#include "rules/rules.h"

namespace vorcask {
namespace {

namespace fs = std::filesystem;

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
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
  EXPECT_EQ(OutputPathFor("\xed\xa0\x80.BIN"), "\xed\xa0\x80.c10");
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
  for (const auto& [path, name] : cases) EXPECT_EQ(AsString(TapeNameFor(path)), name) << path;
}

// Whatever the code page: each character on the tape is the exact one-byte
// form of the upper-cased character, or '?'.
TEST(Win32Text, EveryCodeUnitNarrowsToItsOwnByteOrAQuestionMark) {
  RecordProperty("ansi_code_page", std::to_string(GetACP()));
  std::vector<std::string> wrong;
  for (std::uint32_t unit = 1; unit <= 0xFFFF; ++unit) {
    // These mean something in a path.
    if (unit == '/' || unit == '\\' || unit == '"' || unit == '.' || unit == ' ') continue;
    TapeName name = TapeNameFor(EightBit(unit) + ".bin");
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
  Held(const fs::path& path, DWORD access, DWORD share)
      : handle_(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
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
    ASSERT_TRUE(platform::OpenInput(Path("game.bin"), &input_));
  }
  void TearDown() override {
    platform::CloseInput(&input_);
    Win32Files::TearDown();
  }

  static bool Write(const platform::PendingImage& image, const std::string& bytes) {
    return platform::WriteAll(image.file, reinterpret_cast<const std::uint8_t*>(bytes.data()),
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
    EXPECT_FALSE(platform::OpenInput(path, &input)) << path;
    EXPECT_FALSE(input.file.is_open()) << path;
  }
  CloseHandle(pipe);

  platform::InputFile input;
  ASSERT_TRUE(platform::OpenInput(Path("game.bin"), &input));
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
  EXPECT_EQ(platform::Read(input.file, data, sizeof data), 7);
  EXPECT_EQ(platform::Read(input.file, data, sizeof data), 0);
  platform::CloseInput(&input);
}

TEST_F(Win32Images, CommitReplacesTheOldImageWithTheTemporaryFile) {
  WriteFile(dir_ / "game.c10", std::string(5000, 'x'));
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(Path("game.c10"), input_, &image));
  EXPECT_EQ(image.name, "game.c10");
  // Beside the image, named after it, with a random part.
  const std::string& name = image.temporary_name;
  const std::string shape = PendingImagePath("", "game.c10", "000000");
  EXPECT_EQ(name.substr(0, shape.size() - 6), shape.substr(0, shape.size() - 6)) << name;
  EXPECT_EQ(name.size(), shape.size()) << name;
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", name}));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), std::string(5000, 'x'));

  const std::string image_bytes = "the new image";
  ASSERT_TRUE(Write(image, image_bytes));
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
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
    EXPECT_FALSE(platform::CreatePendingImage(c.path, input_, &image)) << c.what;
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
    ASSERT_TRUE(platform::CreatePendingImage(Path("game.c10"), input_, &image));
    ASSERT_TRUE(Write(image, "new"));
    Held holder(dir_ / "game.c10", GENERIC_READ, share);
    ASSERT_TRUE(holder.is_open());
    EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kReplaceFailed) << share;
    EXPECT_FALSE(image.file.is_open());
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << share;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << share;
  }
}

TEST_F(Win32Images, NoOtherProgramCanTakeThePendingImage) {
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(Path("game.c10"), input_, &image));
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
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "new");
}

// The calls of a commit, as they were before a test replaced some of them.
platform::win32::CommitCalls real_calls;

// Replaces the calls of a commit that `change` changes, for one scope.
class FakedCommitCalls {
 public:
  template <typename Change>
  explicit FakedCommitCalls(Change change) {
    real_calls = platform::win32::commit_calls;
    change(platform::win32::commit_calls);
  }
  ~FakedCommitCalls() { platform::win32::commit_calls = real_calls; }
  FakedCommitCalls(const FakedCommitCalls&) = delete;
  FakedCommitCalls& operator=(const FakedCommitCalls&) = delete;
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
  ASSERT_TRUE(platform::CreatePendingImage(Path("game.c10"), input_, &image));
  ASSERT_TRUE(Write(image, "new"));
  FakedCommitCalls faked([](auto& calls) { calls.close_handle = FailingClose; });
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kWriteFailed);
  EXPECT_FALSE(image.file.is_open());
  // The name already had the new file: there is no old image to go back to.
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

// Whether a console event could have gone ahead while the file was renamed.
std::optional<bool> event_could_run_during_rename;

NTSTATUS NTAPI ObservedSetInformation(HANDLE handle, IO_STATUS_BLOCK* status, void* info,
                                      ULONG size, FILE_INFORMATION_CLASS kind) {
  if (kind == FileRenameInformation) {
    bool taken = TryAcquireSRWLockShared(&platform::win32::commit_lock) != 0;
    if (taken) ReleaseSRWLockShared(&platform::win32::commit_lock);
    event_could_run_during_rename = taken;
  }
  return real_calls.set_information(handle, status, info, size, kind);
}

TEST_F(Win32Images, AConsoleEventWaitsForARenameUnderWay) {
  // Between clearing the delete disposition and the rename, an event that
  // ended the process would leave the temporary file behind.
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(Path("game.c10"), input_, &image));
  event_could_run_during_rename.reset();
  {
    FakedCommitCalls faked([](auto& calls) { calls.set_information = ObservedSetInformation; });
    EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
  }
  EXPECT_EQ(event_could_run_during_rename, std::optional<bool>(false));
  // And once the commit is done, nothing holds an event up.
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&platform::win32::commit_lock));
  ReleaseSRWLockExclusive(&platform::win32::commit_lock);
}

TEST_F(Win32Images, AnAbandonedImageLeavesEverythingAsItWas) {
  WriteFile(dir_ / "game.c10", "old image");
  for (bool explicitly : {true, false}) {
    {
      platform::PendingImage image;
      ASSERT_TRUE(platform::CreatePendingImage(Path("game.c10"), input_, &image));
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
    ASSERT_TRUE(platform::CreatePendingImage(old_image.u8string(), input_, &image));
    EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
    EXPECT_EQ(GetFileAttributesW(old_image.c_str()) & kKept, attributes);
  }
  // A new image is neither.
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(Path("new.c10"), input_, &image));
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
  EXPECT_EQ(GetFileAttributesW((dir_ / "new.c10").c_str()) & kKept, 0u);
}

TEST_F(Win32Images, TheTemporaryNameFitsBesideTheLongestImageName) {
  // 255 units, the most a name may have; the temporary name is cut to fit.
  const std::string name = std::string(251, 'n') + ".c10";
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(Path(name), input_, &image));
  EXPECT_LE(image.temporary_name.size(), 255u);
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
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
  ASSERT_TRUE(platform::OpenInput(folder + "game.bin", &input));
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(folder + "game.c10", input, &image));
  const std::string bytes = "the new image";
  ASSERT_TRUE(platform::WriteAll(image.file, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size()));
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
  platform::CloseInput(&input);
  EXPECT_EQ(ReadFile(fs::path(verbatim + L"\\sub.\\game.c10")), bytes);
  EXPECT_EQ(ReadFile(dir_ / "sub/game.c10"), "another folder's image");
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
  ASSERT_TRUE(platform::OpenInput(Path(folder_name + "\\game.bin"), &input));
  platform::PendingImage image;
  ASSERT_TRUE(platform::CreatePendingImage(path, input, &image));
  EXPECT_GE(Path(folder_name + "\\" + image.temporary_name).size(), std::size_t{MAX_PATH});
  EXPECT_EQ(platform::CommitImage(&image), platform::CommitResult::kCommitted);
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
  bool opened = platform::OpenInput(drive + "game.bin", &input);
  platform::PendingImage image;
  bool created = opened && platform::CreatePendingImage(drive + "game.c10", input, &image);
  platform::CommitResult result =
      created ? platform::CommitImage(&image) : platform::CommitResult::kReplaceFailed;
  platform::CloseInput(&input);
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
  EXPECT_TRUE(opened) << drive;
  EXPECT_TRUE(created) << drive;
  EXPECT_EQ(result, platform::CommitResult::kCommitted);
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

}  // namespace
}  // namespace vorcask
