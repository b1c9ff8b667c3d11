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

#include "e2e/acl.h"
#include "e2e/harness.h"
#include "e2e/landlock.h"
#include "support/reference_image.h"

namespace {

namespace fs = std::filesystem;
using namespace vorcask::e2e;
using vorcask::testing::ReferenceImage;

constexpr std::uint32_t kOtherUser = 65534;  // nobody, on Debian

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
};

TEST_P(Replacing, KeepsTheAclThatGrantsAndTheOneThatDenies) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build reads and passes on no ACL";
  std::string no_acls = NoAclsIn(dir_);
  if (!no_acls.empty()) GTEST_SKIP() << no_acls;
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
  // The old image at the name, or where a link at the name leads: what
  // passes on is read through the link, which the new image replaces.
  WriteFile(aside_ / "probe", "");
  const bool user_attributes = lsetxattr((aside_ / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
  for (bool through_a_link : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (through_a_link ? ", through a link" : ""));
      const fs::path image = dir_ / "game.c10";
      const fs::path old = through_a_link ? dir_ / "target.c10" : image;
      MakeOldImage(old, c.mode);
      if (through_a_link) fs::create_symlink("target.c10", image);
      std::string acl = AclValue(c.acl);
      ASSERT_EQ(lsetxattr(old.c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0);
      if (user_attributes) {
        ASSERT_EQ(lsetxattr(old.c_str(), "user.origin", "asm", 3, 0), 0);
      }
      Convert(dir_);
      int error;
      EXPECT_EQ(Attribute(image, kAccessAcl, &error), acl) << std::strerror(error);
      if (user_attributes) {
        EXPECT_EQ(Attribute(image, "user.origin", &error), "asm");
      }
      EXPECT_EQ(Lstat(image).st_mode & 07777, c.mode);
      if (through_a_link) {
        EXPECT_EQ(ReadFile(old), "old image");
      }
      fs::remove(image);
      fs::remove(old);
    }
  }
}

TEST_P(Replacing, KeepsOwnerGroupModeAndUserAttributesButNoSetIdBit) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const fs::path image = dir_ / "game.c10";
  MakeOldImage(image, 0664);
  ASSERT_EQ(lchown(image.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_TRUE(ChmodHere(image, 06664));
  bool attributes = !kPlainPosix && lsetxattr(image.c_str(), "user.origin", "asm", 3, 0) == 0;
  Convert(dir_);
  struct stat st = Lstat(image);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_gid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0664u) << "no set-user-ID or set-group-ID bit passes on";
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build passes no extended attributes on";
  if (!attributes) GTEST_SKIP() << "no user attributes on " << dir_ << ": " << std::strerror(errno);
  int error;
  EXPECT_EQ(Attribute(image, "user.origin", &error), "asm") << std::strerror(error);
}

TEST_P(Replacing, NewImageGetsWhatAnyNewFileInItsFolderGets) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build reads and passes on no ACL";
  std::string no_acls = NoAclsIn(dir_);
  if (!no_acls.empty()) GTEST_SKIP() << no_acls;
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
  if (kPlainPosix)
    GTEST_SKIP() << "only statx tells this before writing, and a plain POSIX build has none";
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
  if (kPlainPosix)
    GTEST_SKIP() << "only statx tells this before writing, and a plain POSIX build has none";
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
  const fs::path stick = dir_ / "stick";
  std::optional<Mounted> mounted;
  if (std::string why = MountTmpfs(stick, "1m", &mounted); !why.empty()) GTEST_SKIP() << why;
  WriteFile(stick / "game.bin", Program(600));
  Result r = RunProgram(stick, {"game.bin", "1", "2"});
  std::error_code error;
  std::uintmax_t size = fs::file_size(stick / "game.c10", error);
  mounted->Unmount();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(size, ImageLength(600));
}

// Users and groups of the cases below; none need be in the user database.
constexpr uid_t kUserA = 1001, kUserB = 1002;
constexpr gid_t kGroupG = 2001, kGroupOfB = 2002, kUsers = 100;

// Who replaces whose image: the image's owner where the system lets it
// pass on, else the runner; its group where the runner may keep it; and
// a mode that gives no one but the runner more than before.
TEST_P(Replacing, OwnerGroupAndModeGiveNoOneButTheRunnerMore) {
  if (geteuid() != 0) GTEST_SKIP() << "making other users' images takes root";
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t runner;  // kRoot: the test's own root
    gid_t runners_group;
    std::vector<gid_t> runners_groups;
    uid_t expected_owner;
    gid_t expected_group;
    mode_t expected_mode;
  };
  constexpr uid_t kRoot = 0;
  const Case cases[] = {
      // The members of g may not read it, the others may: outside g, the
      // group cannot be kept, and g's members must not gain as others.
      {"a:g 0606, by b outside g",
       kUserA,
       kGroupG,
       0606,
       kUserB,
       kGroupOfB,
       {},
       kUserB,
       kGroupOfB,
       0600},
      // The old owner may only read: as one of the group now, no more.
      {"root:g 0460, by a member of g",
       kRoot,
       kGroupG,
       0460,
       kUserB,
       kGroupG,
       {},
       kUserB,
       kGroupG,
       0440},
      {"root:g 0660, by a member through a supplementary group",
       kRoot,
       kGroupG,
       0660,
       kUserB,
       kGroupOfB,
       {kGroupG},
       kUserB,
       kGroupG,
       0660},
      {"root:root 0466, by another user",
       kRoot,
       kRoot,
       0466,
       kUserB,
       kGroupOfB,
       {},
       kUserB,
       kGroupOfB,
       0404},
      {"root:users 0664, by root", kRoot, kUsers, 0664, kRoot, kRoot, {}, kRoot, kUsers, 0664},
      {"a:g 0640, by root", kUserA, kGroupG, 0640, kRoot, kRoot, {}, kUserA, kGroupG, 0640},
  };
  // Anyone may make files in the folder; it is no sticky one.
  ASSERT_TRUE(ChmodHere(dir_, 0777));
  const fs::path image = dir_ / "game.c10";
  for (const Case& c : cases) {
    Options options;
    if (c.runner != kRoot) {
      std::string why = RunAs(c.runner, c.runners_group, c.runners_groups, &options);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    WriteFile(image, "old image");
    ASSERT_EQ(lchown(image.c_str(), c.owner, c.group), 0);
    ASSERT_TRUE(ChmodHere(image, c.mode));
    Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r;
    struct stat st = Lstat(image);
    EXPECT_EQ(st.st_uid, c.expected_owner) << c.what;
    EXPECT_EQ(st.st_gid, c.expected_group) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << c.what << ": " << std::oct << st.st_mode;
    EXPECT_EQ(Lstat(image).st_size, static_cast<off_t>(ImageLength(600))) << c.what;
  }
}

// Under a set-user-ID wrapper the real user is another: the right to
// write the old image is the effective user's, as every other right is.
TEST_P(Replacing, WriteRightIsTheEffectiveUsersNotTheRealOnes) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's image takes root";
  ASSERT_TRUE(ChmodHere(dir_, 0777));
  const fs::path image = dir_ / "game.c10";
  WriteFile(image, "old image");
  ASSERT_EQ(lchown(image.c_str(), 0, 0), 0);
  ASSERT_TRUE(ChmodHere(image, 0644));
  Options options;
  std::string why = RunAs(kUserB, kGroupOfB, {}, &options);
  if (!why.empty()) GTEST_SKIP() << why;
  options.effective_only = true;
  options.file_size_limit = 1;  // refused before anything is written
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_EQ(ReadFile(image), "old image");
  EXPECT_EQ(Lstat(image).st_uid, 0u);
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

// An ACL passes on with an image whose owner changes only where no class
// of users would gain by it; else the run refuses before writing.
TEST_P(Replacing, AclOfAnImageWhoseOwnerChangesPassesOnOnlyWhereNoOneGains) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build reads and passes on no ACL";
  std::string no_acls = NoAclsIn(dir_);
  if (!no_acls.empty()) GTEST_SKIP() << no_acls;
  if (geteuid() != 0) GTEST_SKIP() << "making another user's image takes root";
  struct Case {
    const char* what;
    mode_t mode;
    std::vector<AclEntry> acl;
    bool passes;
  };
  const Case cases[] = {
      // The runner may write it as a user the ACL names.
      {"no one may do more than the owner",
       0660,
       {{kUserObj, 6, kNoId},
        {kUser, 6, kUserB},
        {kGroupObj, 4, kNoId},
        {kMask, 6, kNoId},
        {kOther, 0, kNoId}},
       true},
      // The old owner, one of the group now, would gain the group's writing.
      {"the group may write what the owner may only read",
       0460,
       {{kUserObj, 4, kNoId},
        {kUser, 6, kOtherUser},
        {kGroupObj, 6, kNoId},
        {kMask, 6, kNoId},
        {kOther, 0, kNoId}},
       false},
  };
  ASSERT_TRUE(ChmodHere(dir_, 0777));
  Options options;
  std::string why = RunAs(kUserB, kGroupG, {}, &options);
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path image = dir_ / "game.c10";
  for (const Case& c : cases) {
    MakeOldImage(image, c.mode);
    ASSERT_EQ(lchown(image.c_str(), 0, kGroupG), 0);
    std::string acl = AclValue(c.acl);
    ASSERT_EQ(lsetxattr(image.c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0);
    const std::set<std::string> before = Names();
    Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
    int error;
    if (c.passes) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r;
      EXPECT_EQ(Attribute(image, kAccessAcl, &error), acl)
          << c.what << ": " << std::strerror(error);
      EXPECT_EQ(Lstat(image).st_uid, kUserB) << c.what;
      EXPECT_EQ(Lstat(image).st_mode & 07777, c.mode) << c.what;
    } else {
      EXPECT_EQ(r.output, kBanner + kErrorCreate) << c.what << ": " << r;
      EXPECT_EQ(ReadFile(image), "old image") << c.what;
      EXPECT_EQ(Names(), before) << c.what;
    }
    fs::remove(image);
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

// In a sticky folder, such as /tmp, anyone may make files, and only a
// file's owner, the folder's owner or root may rename over it.
TEST_P(Replacing, StickyFolderTakesOnlyTheImagesOfItsThreeAllowances) {
  if (geteuid() != 0) GTEST_SKIP() << "making other users' images takes root";
  struct Case {
    const char* what;
    uid_t folder_owner, image_owner, runner;
    bool replaced;
  };
  const Case cases[] = {
      {"another user's image, in root's folder", 0, kUserA, kUserB, false},
      {"one's own image, in root's folder", 0, kUserB, kUserB, true},
      {"another user's image, in one's own folder", kUserB, kUserA, kUserB, true},
      {"another user's image, by root", kUserB, kUserA, 0, true},
  };
  const fs::path image = dir_ / "game.c10";
  for (const Case& c : cases) {
    Options options;
    if (c.runner != 0) {
      std::string why = RunAs(c.runner, kGroupOfB, {}, &options);
      if (!why.empty()) GTEST_SKIP() << why;
    }
    ASSERT_EQ(lchown(dir_.c_str(), c.folder_owner, 0), 0);
    ASSERT_TRUE(ChmodHere(dir_, 01777));
    WriteFile(image, "old image");
    ASSERT_EQ(lchown(image.c_str(), c.image_owner, 0), 0);
    ASSERT_TRUE(ChmodHere(image, 0666));
    // Refused, it is refused before anything is written: any write at all
    // would fail under the limit, with "error write".
    options.file_size_limit = c.replaced ? kFileSizeLimit : 1;
    Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
    if (c.replaced) {
      EXPECT_EQ(r.output, kBanner) << c.what << ": " << r;
      EXPECT_EQ(Lstat(image).st_size, static_cast<off_t>(ImageLength(600))) << c.what;
    } else {
      EXPECT_EQ(r.output, kBanner + kErrorCreate) << c.what << ": " << r;
      EXPECT_EQ(ReadFile(image), "old image") << c.what;
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
  }
}

// What a sandbox refuses, or an older kernel lacks: the run takes another
// way, and the image is made or replaced all the same.
TEST_P(Replacing, SystemCallsASandboxRefusesAreDoneWithout) {
  struct Case {
    const char* what;
    Refused refused;
  };
  auto with = [](auto change) {
    Options options;
    change(options.refused);
    return options.refused;
  };
  const Case cases[] = {
      // fstatat tells all but the immutable, append-only and mount flags.
      {"statx refused with EPERM", with([](Refused& r) { r.statx = EPERM; })},
      {"statx unknown (ENOSYS)", with([](Refused& r) { r.statx = ENOSYS; })},
      // An unnamed file could not be named: a named file is made instead.
      {"every hard link refused with EPERM", with([](Refused& r) { r.links = EPERM; })},
      {"every hard link unknown (ENOSYS)", with([](Refused& r) { r.links = ENOSYS; })},
      // A file system that cannot trade two names: a look, then a rename.
      {"an exchange of names unsupported (EINVAL)", with([](Refused& r) { r.exchanges = EINVAL; })},
      // A rename that may not replace nothing but a free name: a link and
      // the removal of the temporary name, which leave one name of the
      // image; and without links, a look before a plain rename.
      {"a rename onto a free name only unsupported (EINVAL)",
       with([](Refused& r) { r.no_replace = EINVAL; })},
      {"that, and every hard link refused",
       with([](Refused& r) { r.no_replace = EINVAL, r.links = EPERM; })},
  };
  for (const Case& c : cases) {
    for (bool replacing : {false, true}) {
      if (replacing) {
        WriteFile(dir_ / "game.c10", "old image");
      } else {
        fs::remove(dir_ / "game.c10");
      }
      Options options;
      options.refused = c.refused;
      Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
      EXPECT_EQ(r.output, kBanner) << c.what << (replacing ? ", replacing: " : ": ") << r;
      EXPECT_EQ(Lstat(dir_ / "game.c10").st_size, static_cast<off_t>(ImageLength(600))) << c.what;
      EXPECT_EQ(Lstat(dir_ / "game.c10").st_nlink, 1u) << c.what;
      EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
    }
  }
}

// A sandbox that lets files be made but none removed (Landlock handling
// only REMOVE_FILE): a new image is linked straight to its name, and an
// image that would have to be renamed over is refused before writing, for
// the temporary file could not be removed again.
TEST_P(Replacing, SandboxThatRemovesNothingMakesNewImagesAndRefusesTheRest) {
  const std::string no_landlock = NoLandlock();
  if (!no_landlock.empty()) GTEST_SKIP() << no_landlock;
  Options options;
  options.forbidden = LANDLOCK_ACCESS_FS_REMOVE_FILE;
  // Any write to a refused image would fail, with "error write".
  WriteFile(dir_ / "game.c10", "old image");
  options.file_size_limit = 1;
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));

  fs::remove(dir_ / "game.c10");
  options.file_size_limit = kFileSizeLimit;
  r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner) << r;
  EXPECT_EQ(Lstat(dir_ / "game.c10").st_size, static_cast<off_t>(ImageLength(600)));
  // The name a named temporary file had, which could not be removed.
  auto left_behind = [&]() -> std::string {
    for (const std::string& name : Names()) {
      if (name.compare(0, 8, ".game.c.") == 0) return name;
    }
    return "";
  };
  auto line = [](const char* kind, const std::string& name) {
    return "vorcask: " + std::string(kind) + ": cannot remove \"" + name +
           "\": this user may not remove it\n";
  };
  std::string left = left_behind();
  if (Named()) {
    // A named temporary file is linked to the image's name, and cannot be
    // removed from its own: it stays beside the image, and the run says so.
    EXPECT_NE(left, "");
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", left}));
    EXPECT_EQ(r.error, line("warning", left));
    EXPECT_EQ(Lstat(dir_ / left).st_ino, Lstat(dir_ / "game.c10").st_ino);
  } else {
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
    EXPECT_EQ(r.error, "");
  }

  // A write that fails leaves a named temporary file that cannot be
  // removed: the run names it.
  for (const std::string& name : Names()) {
    if (name != "game.bin") fs::remove(dir_ / name);
  }
  options.file_size_limit = 100;
  r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner + kErrorWrite) << r;
  left = left_behind();
  const std::string write_failed =
      "vorcask: error: cannot write \"game.c10\": it would pass the file-size limit\n";
  if (Named()) {
    EXPECT_NE(left, "");
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", left}));
    EXPECT_EQ(r.error, write_failed + line("error", left));
  } else {
    EXPECT_EQ(Names(), std::set<std::string>{"game.bin"});
    EXPECT_EQ(r.error, write_failed);
  }
}

// A seccomp filter that traps the rename over the old image raises SIGSYS
// in the call itself, which no blocking of signals can hold back (a signal
// so raised while blocked ends the process at once, with no handler). The
// handler still runs, and removes the temporary file: the old image stays,
// and nothing else.
TEST_P(Replacing, SignalThatARenameRaisesItselfLeavesNothing) {
  WriteFile(dir_ / "game.c10", "old image");
  Options options;
  options.refused.trap_renames = true;
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.signal, SIGSYS) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

// Where the kernel will not link a file by its descriptor, the path under
// /proc leads to it; but a /proc that is no procfs (a tmpfs of links over
// it, in a mount namespace) leads anywhere. Nothing it leads to is linked
// as the image, and no attribute read through it passes on.
TEST_P(Replacing, ProcThatLeadsElsewhereIsNotFollowed) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build uses no /proc";
  if (geteuid() != 0) GTEST_SKIP() << "mounting over /proc takes root";
  if (access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc here";
  const std::string no_acls = NoAclsIn(dir_);
  if (!no_acls.empty()) GTEST_SKIP() << no_acls;
  // Every descriptor's path leads to the same file, which no one may read.
  const fs::path proc = aside_ / "proc";
  fs::create_directories(proc / "self/fd");
  WriteFile(aside_ / "elsewhere", "not the image");
  for (int fd = 0; fd < 64; ++fd) {
    fs::create_symlink(aside_ / "elsewhere", proc / "self/fd" / std::to_string(fd));
  }
  // The old image denies the user nobody all, behind a link at its name,
  // so that its attributes are read through /proc.
  const std::string denying = AclValue({{kUserObj, 6, kNoId},
                                        {kUser, 0, kOtherUser},
                                        {kGroupObj, 4, kNoId},
                                        {kMask, 4, kNoId},
                                        {kOther, 4, kNoId}});
  WriteFile(dir_ / "target.c10", "old image");
  ASSERT_TRUE(ChmodHere(dir_ / "target.c10", 0644));
  ASSERT_EQ(lsetxattr((dir_ / "target.c10").c_str(), kAccessAcl, denying.data(), denying.size(), 0),
            0);
  fs::create_symlink("target.c10", dir_ / "game.c10");
  Options options;
  options.fake_proc = proc;
  options.refused.link_by_descriptor = ENOENT;
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(600), "GAME    ", 1, 2));
  int error;
  EXPECT_EQ(Attribute(dir_ / "game.c10", kAccessAcl, &error), denying) << std::strerror(error);
  EXPECT_EQ(ReadFile(aside_ / "elsewhere"), "not the image");
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", "target.c10"}));
}

VORCASK_ON_BOTH_TEMPORARY_FILES(Replacing);

}  // namespace
