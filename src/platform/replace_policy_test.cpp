// SPDX-License-Identifier: MIT
// The decisions of a replace, as pure functions: tables of facts and
// answers, and the rule on modes checked as a property over every mode.
#include "platform/replace_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vorcask::platform {
namespace {

// The rights of one class of users in `mode`: owner, group or others.
enum class Class { kOwner, kGroup, kOthers };
std::uint32_t Rights(std::uint32_t mode, Class c) {
  switch (c) {
    case Class::kOwner:
      return (mode >> 6) & 7;
    case Class::kGroup:
      return (mode >> 3) & 7;
    case Class::kOthers:
      return mode & 7;
  }
  return 0;
}

// For every mode, whether the owner and the group pass on or not, and every
// user but the runner (the old owner or not, in the old group or not, in
// the new group or not): the new image lets that user do nothing the old
// one did not.
TEST(NewImageMode, NoUserButTheRunnerMayDoMoreThanBefore) {
  const Owners had = {1001, 2001};
  const Id runner = 1002, runners_group = 2002;
  int checked = 0;
  for (std::uint32_t old_mode = 0; old_mode <= 07777; ++old_mode) {
    for (bool owner_kept : {true, false}) {
      for (bool group_kept : {true, false}) {
        const Owners got = {owner_kept ? had.user : runner, group_kept ? had.group : runners_group};
        const ModeChoice choice = NewImageMode(old_mode, had, got, false);
        ASSERT_FALSE(choice.refused);
        ASSERT_EQ(choice.mode & ~kPermissionBits, 0u) << std::oct << old_mode;
        for (bool is_old_owner : {true, false}) {
          for (bool in_old_group : {true, false}) {
            for (bool in_new_group : {true, false}) {
              // A kept group is one group: its members are the same.
              if (group_kept && in_old_group != in_new_group) continue;
              const bool is_new_owner = owner_kept && is_old_owner;
              const Class before = is_old_owner   ? Class::kOwner
                                   : in_old_group ? Class::kGroup
                                                  : Class::kOthers;
              const Class after = is_new_owner   ? Class::kOwner
                                  : in_new_group ? Class::kGroup
                                                 : Class::kOthers;
              const std::uint32_t gained =
                  Rights(choice.mode, after) & ~Rights(old_mode & 0777, before);
              ASSERT_EQ(gained, 0u)
                  << "mode " << std::oct << old_mode << " -> " << choice.mode << std::dec
                  << (owner_kept ? ", owner kept" : ", owner changed")
                  << (group_kept ? ", group kept" : ", group changed") << ", a user who is"
                  << (is_old_owner ? "" : " not") << " the old owner, is"
                  << (in_old_group ? "" : " not") << " in the old group and is"
                  << (in_new_group ? "" : " not") << " in the new one";
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 4096 * 4);
}

TEST(NewImageMode, KeepsWhatTheRuleAllowsAndRefusesAnAclThatWouldSayMore) {
  const Owners had = {1001, 2001};
  const Owners both = had, new_owner = {1002, 2001}, new_group = {1001, 2002},
               neither = {1002, 2002};
  struct Case {
    const char* what;
    std::uint32_t old_mode;
    Owners got;
    bool has_acl;
    ModeChoice expected;
  };
  const Case cases[] = {
      {"both kept: the mode, without set-ID or sticky bits", 06755, both, false, {false, 0755}},
      {"sticky", 01666, both, false, {false, 0666}},
      {"write-only", 0200, both, false, {false, 0200}},
      // a:g 0606 replaced by b, outside g: g's members may not read it, and
      // must not come to as others.
      {"group changed, its members had less than the others",
       0606,
       new_group,
       false,
       {false, 0600}},
      {"group changed", 0664, new_group, false, {false, 0604}},
      // root:g 0460 replaced by a member of g: the old owner may only read.
      {"owner changed", 0460, new_owner, false, {false, 0440}},
      {"owner changed, the owner had most", 0664, new_owner, false, {false, 0664}},
      {"neither kept", 0466, neither, false, {false, 0404}},
      {"an ACL, both kept", 0640, both, true, {false, 0640}},
      {"an ACL, the owner changed but no class gains", 0640, new_owner, true, {false, 0640}},
      {"an ACL, the owner changed and a class would gain", 0460, new_owner, true, {true, 0440}},
      {"an ACL, the group changed", 0640, new_group, true, {true, 0600}},
  };
  for (const Case& c : cases) {
    ModeChoice choice = NewImageMode(c.old_mode, had, c.got, c.has_acl);
    EXPECT_EQ(choice.refused, c.expected.refused) << c.what;
    EXPECT_EQ(choice.mode, c.expected.mode) << c.what << ": " << std::oct << choice.mode;
  }
}

TEST(CreationMode, IsAnyNewFilesOrTheOldModeOrPrivate) {
  EXPECT_EQ(CreationMode(false, 0600, true), 0666u);
  EXPECT_EQ(CreationMode(false, 0600, false), 0666u);
  EXPECT_EQ(CreationMode(true, 04640, true), 0640u);
  EXPECT_EQ(CreationMode(true, 0644, false), 0600u);
}

TEST(RefusalFor, RefusesWhatARenameCannotReplaceOrWouldOpen) {
  using Kind = NameFacts::Kind;
  NameFacts file;
  file.kind = Kind::kFile;
  file.taken = true;
  file.owner = 1001;
  file.runner = 1001;
  NameFacts sticky = file;
  sticky.folder_sticky = true;
  sticky.folder_owner = kRoot;
  struct Case {
    const char* what;
    NameFacts facts;
    Cause expected;
  };
  auto with = [](NameFacts facts, auto change) {
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {"nothing at the name", NameFacts{}, Cause::kNone},
      {"one's own file", file, Cause::kNone},
      {"a folder", with(file, [](NameFacts& f) { f.kind = Kind::kFolder; }), Cause::kFolder},
      {"the input", with(file, [](NameFacts& f) { f.is_input = true; }), Cause::kIsTheInput},
      {"held by another program", with(file, [](NameFacts& f) { f.held = true; }), Cause::kHeld},
      {"not writable", with(file, [](NameFacts& f) { f.writable = false; }), Cause::kMayNotReplace},
      {"marked read-only", with(file, [](NameFacts& f) { f.writable = false, f.read_only = true; }),
       Cause::kReadOnlyFile},
      {"a dangling link, whatever the rights",
       with(NameFacts{}, [](NameFacts& f) { f.taken = true, f.writable = false; }), Cause::kNone},
      {"a FIFO where a rename replaces it", with(file, [](NameFacts& f) { f.kind = Kind::kOther; }),
       Cause::kNone},
      {"a device where no rename replaces it",
       with(file, [](NameFacts& f) { f.kind = Kind::kOther, f.other_replaceable = false; }),
       Cause::kNotOnADisk},
      {"an ACL that cannot be read",
       with(file, [](NameFacts& f) { f.attributes_unreadable = true; }), Cause::kAclUnreadable},
      {"an immutable image", with(file, [](NameFacts& f) { f.fixed = true; }), Cause::kFixed},
      // Root may write anything but an immutable file: that is the reason.
      {"an immutable image that may not be written for it",
       with(file, [](NameFacts& f) { f.fixed = true, f.writable = false; }), Cause::kFixed},
      {"an append-only folder, and no image",
       with(NameFacts{}, [](NameFacts& f) { f.folder_fixed = true; }), Cause::kFixed},
      {"a mount point", with(file, [](NameFacts& f) { f.mount_point = true; }), Cause::kMountPoint},
      {"a sandbox that refuses renames", with(file, [](NameFacts& f) { f.renames_refused = true; }),
       Cause::kNoRenames},
      // The sticky folder's three allowances.
      {"a sticky folder, one's own image", sticky, Cause::kNone},
      {"a sticky folder, another's image", with(sticky, [](NameFacts& f) { f.owner = 1003; }),
       Cause::kStickyFolder},
      {"a sticky folder of one's own, another's image",
       with(sticky, [](NameFacts& f) { f.owner = 1003, f.folder_owner = 1001; }), Cause::kNone},
      {"a sticky folder, root replacing another's image",
       with(sticky, [](NameFacts& f) { f.owner = 1003, f.runner = kRoot; }), Cause::kNone},
      {"a sticky folder, nothing at the name",
       with(sticky, [](NameFacts& f) { f.kind = Kind::kNothing, f.taken = false, f.owner = 1003; }),
       Cause::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(RefusalFor(c.facts)), static_cast<int>(c.expected)) << c.what;
  }
}

}  // namespace
}  // namespace vorcask::platform
