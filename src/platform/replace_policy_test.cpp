// SPDX-License-Identifier: MIT
// The decisions of a replace, as pure functions: tables of facts and
// answers, and the rule on modes checked as a property over every mode.
#include "platform/replace_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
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
  using Kind = Snapshot::Kind;
  NameFacts file;
  file.leads_to = Kind::kFile;
  file.name.kind = Kind::kFile;
  file.name.owner = 1001;
  file.runner = 1001;
  NameFacts sticky = file;
  sticky.folder.mode = 01777;
  sticky.folder.owner = kRoot;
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
      {"a folder", with(file, [](NameFacts& f) { f.leads_to = Kind::kFolder; }), Cause::kFolder},
      {"the input", with(file, [](NameFacts& f) { f.is_input = true; }), Cause::kIsTheInput},
      {"held by another program", with(file, [](NameFacts& f) { f.held = true; }), Cause::kHeld},
      {"not writable", with(file, [](NameFacts& f) { f.writable = false; }), Cause::kMayNotReplace},
      {"marked read-only", with(file, [](NameFacts& f) { f.writable = false, f.read_only = true; }),
       Cause::kReadOnlyFile},
      {"a dangling link, whatever the rights",
       with(NameFacts{}, [](NameFacts& f) { f.name.kind = Kind::kLink, f.writable = false; }),
       Cause::kNone},
      {"a FIFO where a rename replaces it",
       with(file, [](NameFacts& f) { f.leads_to = Kind::kOther; }), Cause::kNone},
      {"a device where no rename replaces it",
       with(file, [](NameFacts& f) { f.leads_to = Kind::kOther, f.other_replaceable = false; }),
       Cause::kNotOnADisk},
      {"an ACL that cannot be read",
       with(file, [](NameFacts& f) { f.attributes_unreadable = true; }), Cause::kAclUnreadable},
      {"an immutable image", with(file, [](NameFacts& f) { f.name.flags = Snapshot::kImmutable; }),
       Cause::kFixed},
      // Root may write anything but an immutable file: that is the reason.
      {"an immutable image that may not be written for it",
       with(file, [](NameFacts& f) { f.name.flags = Snapshot::kImmutable, f.writable = false; }),
       Cause::kFixed},
      {"an append-only folder, and no image",
       with(NameFacts{}, [](NameFacts& f) { f.folder.flags = Snapshot::kAppendOnly; }),
       Cause::kFixed},
      {"a mount point", with(file, [](NameFacts& f) { f.name.flags = Snapshot::kMountRoot; }),
       Cause::kMountPoint},
      {"a sandbox that refuses renames", with(file, [](NameFacts& f) { f.renames_refused = true; }),
       Cause::kNoRenames},
      // The sticky folder's three allowances.
      {"a sticky folder, one's own image", sticky, Cause::kNone},
      {"a sticky folder, another's image", with(sticky, [](NameFacts& f) { f.name.owner = 1003; }),
       Cause::kStickyFolder},
      {"a sticky folder of one's own, another's image",
       with(sticky, [](NameFacts& f) { f.name.owner = 1003, f.folder.owner = 1001; }),
       Cause::kNone},
      {"a sticky folder, root replacing another's image",
       with(sticky, [](NameFacts& f) { f.name.owner = 1003, f.runner = kRoot; }), Cause::kNone},
      {"a sticky folder, nothing at the name",
       with(sticky, [](NameFacts& f) { f.leads_to = Kind::kNothing, f.name = {}; }), Cause::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(RefusalFor(c.facts)), static_cast<int>(c.expected)) << c.what;
  }
}

TEST(SameFile, AnotherVolumeIsTheSameFileOnlyWhenAllElseAgrees) {
  // File indexes are small numbers, met again on every volume (NTFS gives
  // the first files of each the same ones); a file seen through another
  // mount (an overlay) shows another volume and agrees on all the rest.
  Snapshot file;
  file.kind = Snapshot::Kind::kFile;
  file.volume = 7;
  file.index = 42;
  file.size = 1000;
  file.modified = {100, 5};
  file.changed = {200, 6};
  auto changed = [&](auto change) {
    Snapshot other = file;
    change(other);
    return other;
  };
  const std::pair<Snapshot, bool> cases[] = {
      {file, true},
      {changed([](Snapshot& f) { f.size = 2000; }), true},  // grown, in place
      {changed([](Snapshot& f) { f.volume = 8; }), true},
      {changed([](Snapshot& f) {
         f.volume = 8;
         f.size = 999;
       }),
       false},
      {changed([](Snapshot& f) {
         f.volume = 8;
         f.modified.nanoseconds = 4;
       }),
       false},
      {changed([](Snapshot& f) {
         f.volume = 8;
         f.changed.seconds = 201;
       }),
       false},
      {changed([](Snapshot& f) { f.index = 43; }), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SameFile(cases[i].first, file), cases[i].second) << "case " << i;
    EXPECT_EQ(SameFile(file, cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(Snapshots, WhatCountsAsWrittenAndWhatAsChangedForAReplace) {
  // Unwritten: the input must stay exactly as it was read. StillAsLookedAt:
  // the old image must still be what the new one's mode and owners were
  // decided for. MayHaveChangedUnseen: whether what no snapshot holds (an
  // ACL) must be read again to know.
  Snapshot then;
  then.kind = Snapshot::Kind::kFile;
  then.volume = 7;
  then.index = 42;
  then.size = 1000;
  then.modified = {100, 5};
  then.changed = {200, 6};
  then.mode = 0640;
  then.owner = 1001;
  then.group = 2001;
  struct Case {
    const char* what;
    void (*change)(Snapshot&);
    bool unwritten, still_as_looked_at, may_have_changed_unseen;
  };
  const Case cases[] = {
      {"nothing", [](Snapshot&) {}, true, true, false},
      {"written",
       [](Snapshot& s) {
         s.size = 1001, s.modified = {300, 0}, s.changed = {300, 1};
       },
       false, true, true},
      {"its times put back",
       [](Snapshot& s) {
         s.changed = {300, 1};
       },
       false, true, true},
      // A hard link, touch -a, a mode set to what it was, mv away and back.
      {"only its change time moved",
       [](Snapshot& s) {
         s.changed = {200, 7};
       },
       false, true, true},
      {"chmod",
       [](Snapshot& s) {
         s.mode = 0644, s.changed = {300, 1};
       },
       false, false, true},
      {"chmod, its change time the same", [](Snapshot& s) { s.mode = 0660; }, true, false, false},
      {"chown", [](Snapshot& s) { s.owner = 1002; }, true, false, false},
      {"chgrp", [](Snapshot& s) { s.group = 2002; }, true, false, false},
      {"another file", [](Snapshot& s) { s.index = 43; }, false, false, false},
      {"another volume", [](Snapshot& s) { s.volume = 8; }, false, false, false},
      {"a link now", [](Snapshot& s) { s.kind = Snapshot::Kind::kLink; }, true, false, false},
  };
  for (const Case& c : cases) {
    Snapshot now = then;
    c.change(now);
    EXPECT_EQ(Unwritten(then, now), c.unwritten) << c.what;
    EXPECT_EQ(StillAsLookedAt(then, now), c.still_as_looked_at) << c.what;
    EXPECT_EQ(MayHaveChangedUnseen(then, now), c.may_have_changed_unseen) << c.what;
  }
  // On a file system of whole seconds nothing tells a change in the same
  // second: what no snapshot holds is always read again.
  Snapshot whole = then;
  whole.changed = {200, 0};
  EXPECT_TRUE(MayHaveChangedUnseen(whole, whole));
}

}  // namespace
}  // namespace vorcask::platform
