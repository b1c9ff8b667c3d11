// SPDX-License-Identifier: MIT
#include "platform/replace_policy.h"

namespace vorcask::platform {
namespace {

constexpr std::uint32_t kOwnerShift = 6;
constexpr std::uint32_t kGroupShift = 3;
constexpr std::uint32_t kClassBits = 07;

}  // namespace

Cause RefusalFor(const NameFacts& facts) {
  using Kind = Snapshot::Kind;
  constexpr std::uint32_t kFixed = Snapshot::kImmutable | Snapshot::kAppendOnly;
  const bool taken = facts.name.kind != Kind::kNothing;
  if (facts.leads_to == Kind::kFolder) return Cause::kFolder;
  if (facts.is_input) return Cause::kIsTheInput;
  if (facts.held) return Cause::kHeld;
  // An append-only or immutable folder takes no rename at all, and such an
  // image no write either: that is why it may not be written. (A folder
  // that is a mount point, the root of a USB stick say, is no hindrance.)
  if ((facts.folder.flags & kFixed) != 0 || (facts.name.flags & kFixed) != 0) return Cause::kFixed;
  if (facts.leads_to != Kind::kNothing && !facts.writable) {
    return facts.read_only ? Cause::kReadOnlyFile : Cause::kMayNotReplace;
  }
  if (facts.leads_to == Kind::kOther && !facts.other_replaceable) return Cause::kNotOnADisk;
  if (facts.attributes_unreadable) return Cause::kAclUnreadable;
  if (!taken) return Cause::kNone;
  if ((facts.name.flags & Snapshot::kMountRoot) != 0) return Cause::kMountPoint;
  // In a sticky folder only the owner of a file, the folder's owner, or
  // root may rename over it.
  const bool may_rename_in_sticky = facts.runner == kRoot || facts.runner == facts.name.owner ||
                                    facts.runner == facts.folder.owner;
  if ((facts.folder.mode & kStickyBit) != 0 && !may_rename_in_sticky) return Cause::kStickyFolder;
  if (facts.renames_refused) return Cause::kNoRenames;
  return Cause::kNone;
}

bool SameFile(const Snapshot& a, const Snapshot& b) {
  if (a.volume == b.volume && a.index == b.index) return true;
  return a.index == b.index && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

bool Unwritten(const Snapshot& then, const Snapshot& now) {
  return then.volume == now.volume && then.index == now.index && then.size == now.size &&
         then.modified == now.modified && then.changed == now.changed;
}

bool StillAsLookedAt(const Snapshot& then, const Snapshot& now) {
  return then.kind == now.kind && then.volume == now.volume && then.index == now.index &&
         then.mode == now.mode && then.owner == now.owner && then.group == now.group;
}

bool MayHaveChangedUnseen(const Snapshot& then, const Snapshot& now) {
  return then.changed != now.changed || now.changed.nanoseconds == 0;
}

ModeChoice NewImageMode(std::uint32_t old_mode, Owners had, Owners got, bool has_acl) {
  const std::uint32_t before = old_mode & kPermissionBits;
  const std::uint32_t owner = (before >> kOwnerShift) & kClassBits;
  std::uint32_t group = (before >> kGroupShift) & kClassBits;
  std::uint32_t others = before & kClassBits;
  if (got.user != had.user) {
    // The old owner is now in the group or among the others.
    group &= owner;
    others &= owner;
  }
  if (got.group != had.group) {
    // The old group's members now count among the others, and the new
    // group's members were others or members before: the others get no
    // more than either had, and the new group nothing.
    others &= group;
    group = 0;
  }
  ModeChoice choice;
  choice.mode = (owner << kOwnerShift) | (group << kGroupShift) | others;
  // The ACL names the old group's and owner's rights, and its mask stands
  // for the group bits: copied onto other owners, or beside a narrower
  // mode, it would say what no longer holds.
  choice.refused = has_acl && (got.group != had.group || choice.mode != before);
  return choice;
}

std::uint32_t CreationMode(bool replacing, std::uint32_t old_mode, bool unnamed) {
  if (!replacing) return kNewFileMode;
  return unnamed ? old_mode & kPermissionBits : kPrivateMode;
}

}  // namespace vorcask::platform
