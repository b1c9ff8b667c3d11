// SPDX-License-Identifier: MIT
// End-to-end: what a replaced image keeps, what a new one gets, the names
// that cannot be replaced by a rename, and that nothing is left behind
// after SIGKILL where the system has unnamed temporary files.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/e2e.h"

namespace {

namespace fs = std::filesystem;
using namespace vorcask::e2e;

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr std::uint32_t kOtherUser = 65534;  // nobody, on Debian

// One entry of an ACL in the kernel's extended-attribute form.
struct AclEntry {
  std::uint16_t tag, permissions;
  std::uint32_t id;
};
enum : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20 };
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

// Version 2, then each entry little-endian, as the kernel reads it.
std::string AclValue(const std::vector<AclEntry>& entries) {
  std::string value;
  auto put = [&](std::uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((x >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return value;
}

// The attribute's value, or "" with `error` set.
std::string Attribute(const fs::path& path, const char* name, int* error) {
  char value[1024];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  *error = n < 0 ? errno : 0;
  return n < 0 ? "" : std::string(value, static_cast<std::size_t>(n));
}

struct stat Lstat(const fs::path& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

class Replacing : public Conversion {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (IsWindowsProgram()) GTEST_SKIP() << "POSIX owners, ACLs and attributes";
    WriteFile(dir_ / "game.bin", Program(600));
  }

  // Converts game.bin; the image must be whole.
  void Convert(const fs::path& in) {
    Result r = RunProgram(in, {"game.bin", "$4000", "$4000"});
    EXPECT_EQ(r.output, kBanner) << "status " << r.status;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lstat(in / "game.c10").st_size, static_cast<off_t>(ImageLength(600)));
  }

  // An old image, an ordinary file of this test's own.
  void MakeOldImage(const fs::path& path, mode_t mode) {
    WriteFile(path, "old image");
    ASSERT_TRUE(ChmodHere(path, mode));
  }

  // Skips unless the file system of dir_ takes ACLs.
  void NeedAcls() {
    WriteFile(dir_ / "probe", "");
    std::string plain = AclValue({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}});
    if (lsetxattr((dir_ / "probe").c_str(), kAccessAcl, plain.data(), plain.size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs on " << dir_ << ": " << std::strerror(errno);
    }
    fs::remove(dir_ / "probe");
  }
};

TEST_P(Replacing, KeepsTheAclThatGrantsAndTheOneThatDenies) {
  NeedAcls();
  struct Case {
    const char* what;
    mode_t mode;
    std::vector<AclEntry> acl;
  };
  const Case cases[] = {
      // 0640 and user nobody may write: every other group member may not.
      {"grants",
       0660,
       {{kUserObj, 6, kNoId},
        {kUser, 6, kOtherUser},
        {kGroupObj, 4, kNoId},
        {kMask, 6, kNoId},
        {kOther, 0, kNoId}}},
      // 0644 but user nobody may not even read it.
      {"denies",
       0644,
       {{kUserObj, 6, kNoId},
        {kUser, 0, kOtherUser},
        {kGroupObj, 4, kNoId},
        {kMask, 4, kNoId},
        {kOther, 4, kNoId}}},
  };
  for (const Case& c : cases) {
    const fs::path image = dir_ / "game.c10";
    MakeOldImage(image, c.mode);
    std::string acl = AclValue(c.acl);
    ASSERT_EQ(lsetxattr(image.c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0);
    Convert(dir_);
    int error;
    EXPECT_EQ(Attribute(image, kAccessAcl, &error), acl) << c.what << ": " << std::strerror(error);
    EXPECT_EQ(Lstat(image).st_mode & 07777, c.mode) << c.what;
    fs::remove(image);
  }
}

TEST_P(Replacing, KeepsOwnerGroupModeAndUserAttributesButNoSetIdBit) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const fs::path image = dir_ / "game.c10";
  MakeOldImage(image, 0664);
  ASSERT_EQ(lchown(image.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_TRUE(ChmodHere(image, 06664));
  bool attributes = lsetxattr(image.c_str(), "user.origin", "asm", 3, 0) == 0;
  Convert(dir_);
  struct stat st = Lstat(image);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_gid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0664u) << "no set-user-ID or set-group-ID bit passes on";
  if (!attributes) GTEST_SKIP() << "no user attributes on " << dir_ << ": " << std::strerror(errno);
  int error;
  EXPECT_EQ(Attribute(image, "user.origin", &error), "asm") << std::strerror(error);
}

TEST_P(Replacing, NewImageGetsWhatAnyNewFileInItsFolderGets) {
  NeedAcls();
  // A folder whose default ACL lets user nobody write what is made in it,
  // and keeps out the others, whatever the umask.
  std::string inherited = AclValue({{kUserObj, 7, kNoId},
                                    {kUser, 6, kOtherUser},
                                    {kGroupObj, 5, kNoId},
                                    {kMask, 7, kNoId},
                                    {kOther, 0, kNoId}});
  {
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(lsetxattr(shared.c_str(), kDefaultAcl, inherited.data(), inherited.size(), 0), 0);
    WriteFile(shared / "game.bin", Program(600));
    WriteFile(shared / "made-by-hand", "");  // as > or touch makes a file
    Options options;
    Result r = RunProgram(shared, {"game.bin", "1", "2"}, options);
    ASSERT_EQ(r.status, 0) << r;
    int error_image, error_made;
    std::string image_acl = Attribute(shared / "game.c10", kAccessAcl, &error_image);
    std::string made_acl = Attribute(shared / "made-by-hand", kAccessAcl, &error_made);
    EXPECT_EQ(error_image, 0) << std::strerror(error_image);
    EXPECT_EQ(image_acl, made_acl) << shared;
    EXPECT_EQ(Lstat(shared / "game.c10").st_mode & 07777,
              Lstat(shared / "made-by-hand").st_mode & 07777)
        << shared;

    // An old image there without an ACL of its own stays without one.
    fs::remove(shared / "game.c10");
    MakeOldImage(shared / "game.c10", 0600);
    ASSERT_EQ(lremovexattr((shared / "game.c10").c_str(), kAccessAcl), 0);
    ASSERT_TRUE(ChmodHere(shared / "game.c10", 0600));
    r = RunProgram(shared, {"game.bin", "1", "2"}, options);
    ASSERT_EQ(r.status, 0) << r;
    int error;
    Attribute(shared / "game.c10", kAccessAcl, &error);
    EXPECT_EQ(error, ENODATA) << shared
                              << ": the folder's default ACL was added to a replaced image";
    EXPECT_EQ(Lstat(shared / "game.c10").st_mode & 07777, 0600u) << shared;
  }
}

TEST_P(Replacing, MountPointIsRefusedBeforeAnythingIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  const std::string program = Program(600);
  WriteFile(dir_ / "elsewhere.c10", "the mounted file");
  WriteFile(dir_ / "game.c10", "covered");
  const fs::path image = dir_ / "game.c10";
  if (mount((dir_ / "elsewhere.c10").c_str(), image.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
  }
  Mounted mounted(image);
  // Any write at all would fail under a limit of one byte: "error write".
  Options options;
  options.file_size_limit = 1;
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  std::string seen = ReadFile(image);
  mounted.Unmount();
  EXPECT_EQ(r.output, kBanner + kErrorCreate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(seen, "the mounted file");
  EXPECT_EQ(ReadFile(image), "covered");
  EXPECT_EQ(Names(), (std::set<std::string>{"elsewhere.c10", "game.bin", "game.c10"}));
}

TEST_P(Replacing, NothingIsLeftAfterSigkillOnExt4AndTmpfs) {
  if (Named())
    GTEST_SKIP() << "a case of the unnamed temporary file: a named one stays after SIGKILL";
  // The unnamed file is found through /proc.
  if (access("/proc/self/fd", F_OK) != 0) {
    GTEST_SKIP() << "no /proc here to find the unnamed file through";
  }
  std::vector<fs::path> folders = {dir_};
  std::string shm_pattern = "/dev/shm/vorcask-e2e-XXXXXX";
  struct statfs fs_info;
  constexpr long kTmpfsMagic = 0x01021994;
  bool shm = statfs("/dev/shm", &fs_info) == 0 && fs_info.f_type == kTmpfsMagic &&
             mkdtemp(shm_pattern.data()) != nullptr;
  MadeFolder in_shm(shm ? shm_pattern : "");
  if (shm) folders.push_back(shm_pattern);
  for (const fs::path& folder : folders) {
    MakeSparseFile(folder / "huge.bin", std::uint64_t{64} << 30);
    WriteFile(folder / "huge.c10", "old image");
    Options options;
    options.file_size_limit = std::uint64_t{1} << 30;
    Child child(folder, {"huge.bin", "0", "0"}, options);
    std::string temporary = WaitForTemporaryFile(child, "huge.c10", folder);
    ASSERT_NE(temporary, "") << folder;
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    child.Wait();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(ReadFile(folder / "huge.c10"), "old image") << folder;
    if (temporary[0] != '/') {
      ADD_FAILURE() << "no unnamed temporary file on " << folder << ": " << temporary;
      fs::remove(folder / temporary);
    }
    names.erase("game.bin");  // the fixture's
    EXPECT_EQ(names, (std::set<std::string>{"huge.bin", "huge.c10"})) << folder;
  }
  if (!shm) GTEST_SKIP() << "no tmpfs at /dev/shm: tried " << dir_ << " only";
}

// Sets or clears file-system flags (chattr) on `path`; false where the file
// system has none.
bool SetFlags(const fs::path& path, long flags, bool on);

// Flags set for a test, cleared when the test ends, however it ends: an
// immutable folder left behind could not even be removed.
class FlagsSet {
 public:
  FlagsSet(fs::path path, long flags) : path_(std::move(path)), flags_(flags) {
    set_ = SetFlags(path_, flags_, true);
  }
  ~FlagsSet() { Clear(); }
  FlagsSet(const FlagsSet&) = delete;
  FlagsSet& operator=(const FlagsSet&) = delete;
  bool set() const { return set_; }
  /// Clears them now; false if that fails.
  bool Clear() {
    bool cleared = !set_ || SetFlags(path_, flags_, false);
    set_ = false;
    return cleared;
  }

 private:
  fs::path path_;
  long flags_;
  bool set_ = false;
};

bool SetFlags(const fs::path& path, long flags, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  long now = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
  now = on ? now | flags : now & ~flags;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
  close(fd);
  return ok;
}

TEST_P(Replacing, AppendOnlyOrImmutableFolderOrImageIsRefusedBeforeWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "setting append-only and immutable flags takes root";
  WriteFile(dir_ / "game.c10", "old image");
  struct Case {
    const char* what;
    fs::path path;
    long flag;
  };
  const Case cases[] = {
      {"append-only folder", dir_, FS_APPEND_FL},
      {"immutable folder", dir_, FS_IMMUTABLE_FL},
      {"append-only image", dir_ / "game.c10", FS_APPEND_FL},
  };
  for (const Case& c : cases) {
    FlagsSet flags(c.path, c.flag);
    if (!flags.set()) {
      GTEST_SKIP() << "no file-system flags on " << dir_ << ": " << std::strerror(errno);
    }
    // Any write at all would fail under a limit of one byte: "error write".
    Options options;
    options.file_size_limit = 1;
    Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
    ASSERT_TRUE(flags.Clear()) << c.what;
    EXPECT_EQ(r.output, kBanner + kErrorCreate) << c.what << ": " << r;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << c.what;
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
  }
}

TEST_P(Replacing, FolderThatIsAMountPointTakesItsImage) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting takes root";
  const fs::path stick = dir_ / "stick";
  fs::create_directory(stick);
  if (mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  Mounted mounted(stick);
  WriteFile(stick / "game.bin", Program(600));
  Result r = RunProgram(stick, {"game.bin", "1", "2"});
  std::error_code error;
  std::uintmax_t size = fs::file_size(stick / "game.c10", error);
  mounted.Unmount();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(size, ImageLength(600));
}

// A user other than root replacing an image of root's: the image becomes
// that user's, and keeps its group where that user is a member of it.
// Neither a group's rights that cannot stay with it nor any class's beyond
// the old owner's pass on.
TEST_P(Replacing, ImageOfAnotherUserKeepsNoRightsBeyondItsOldOwners) {
  Options options;
  std::string why = RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "making another user's image takes root";
  struct Case {
    const char* what;
    bool runners_group;  // the image's group is the runner's own
    mode_t mode, expected;
  };
  const Case cases[] = {
      // Group and others may write what the owner may only read.
      {"root's group", false, 0466, 0404},
      {"the runner's group, kept", true, 0660, 0660},
  };
  const fs::path image = dir_ / "game.c10";
  for (const Case& c : cases) {
    WriteFile(image, "old image");
    ASSERT_EQ(lchown(image.c_str(), 0, c.runners_group ? options.gid : 0), 0);
    ASSERT_TRUE(ChmodHere(image, c.mode));
    Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r;
    struct stat st = Lstat(image);
    EXPECT_EQ(st.st_uid, options.uid) << c.what;
    EXPECT_EQ(st.st_gid, options.gid) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.what;
  }
}

TEST_P(Replacing, ImageThisUserMayWriteButNotReadIsReplaced) {
  Options options;
  std::string why = NoProcForWriteOnlyImages();
  if (!why.empty()) GTEST_SKIP() << why;
  why = RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << why;
  if (geteuid() == 0 && options.uid == static_cast<uid_t>(-1))
    GTEST_SKIP() << "root reads anything";
  const fs::path image = dir_ / "game.c10";
  WriteFile(image, "old image");
  if (options.uid != static_cast<uid_t>(-1)) {
    ASSERT_EQ(lchown(image.c_str(), options.uid, options.gid), 0);
  }
  ASSERT_TRUE(ChmodHere(image, 0200));
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Lstat(image).st_mode & 07777, 0200u);
  EXPECT_EQ(Lstat(image).st_size, static_cast<off_t>(ImageLength(600)));
}

TEST_P(Replacing, AnotherUsersImageInAStickyFolderIsRefusedBeforeWriting) {
  Options options;
  std::string why = RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "making another user's image takes root";
  // Like /tmp: anyone may make files, and only a file's owner rename over it.
  ASSERT_EQ(lchown(dir_.c_str(), 0, 0), 0);
  ASSERT_TRUE(ChmodHere(dir_, 01777));
  const fs::path image = dir_ / "game.c10";
  WriteFile(image, "old image");
  ASSERT_EQ(lchown(image.c_str(), 0, 0), 0);
  ASSERT_TRUE(ChmodHere(image, 0666));
  options.file_size_limit = 1;  // any write at all: "error write"
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_EQ(ReadFile(image), "old image");
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

VORCASK_ON_BOTH_TEMPORARY_FILES(Replacing);

}  // namespace
