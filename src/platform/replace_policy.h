// SPDX-License-Identifier: MIT
// What a replace decides, kept apart from how each system carries it out:
// which names are refused and why, when a file is the same file or is
// unchanged, the mode a temporary file is made with, and the mode the new
// image gets. Each decision is a function of plain facts that a system
// gathered, and makes no system call. POSIX asks all of them; Windows,
// which passes on no mode, asks RefusalFor, SameFile and Unwritten.
//
// The rule every answer keeps: no user but the runner may do more with the
// new image than with the old one.
#ifndef VORCASK_PLATFORM_REPLACE_POLICY_H_
#define VORCASK_PLATFORM_REPLACE_POLICY_H_

#include <cstdint>

#include "platform/platform.h"

namespace vorcask::platform {

constexpr Id kRoot = 0;

/// Read, write and execute for the owner, the group and the others.
constexpr std::uint32_t kPermissionBits = 0777;
/// Only a file's owner, the folder's or root may rename over a file in a
/// folder with this bit (/tmp).
constexpr std::uint32_t kStickyBit = 01000;
/// What a new file is made with, less the umask or as the folder's default
/// ACL says: those it is open to from the start are those it is open to at
/// the end.
constexpr std::uint32_t kNewFileMode = 0666;
/// A named temporary file of a replaced image is this user's alone until it
/// gets its final mode: made wider and narrowed later, it could be opened
/// by another user in between and read on through that descriptor.
constexpr std::uint32_t kPrivateMode = 0600;

/// What a system found at the image's name, before anything is made.
struct NameFacts {
  /// What the name leads to, through any link. A link that leads nowhere
  /// (or round in a loop) leads to kNothing: the name is simply replaced.
  Snapshot::Kind leads_to = Snapshot::Kind::kNothing;
  /// Whether the system's rename puts a file over a kOther (POSIX: over a
  /// FIFO or a device) or fails at the end (Windows).
  bool other_replaceable = true;
  bool is_input = false;   ///< it is the input, under whatever name or link
  bool writable = true;    ///< the runner may write it (POSIX) or delete it (Windows)
  bool read_only = false;  ///< Windows: it is marked read-only, and so not writable
  bool held = false;       ///< Windows: another program holds it without sharing deletion
  /// What passes on from it (its ACL) could not be read: the new image
  /// could be open to users the old one shut out.
  bool attributes_unreadable = false;
  /// The name itself (a link not followed: kNothing when it is free), and
  /// its folder, as far as the system tells their owners, modes and flags.
  Snapshot name;
  Snapshot folder;
  /// The folder lets nothing at the name be renamed over (a sandbox).
  bool renames_refused = false;
  Id runner = kRoot;  ///< the user whose rights the run has
};

/// Why the name cannot take a new image, found before anything is written,
/// or Cause::kNone when it can.
Cause RefusalFor(const NameFacts& facts);

/// True when `a` and `b` are one file (see platform.h): the same volume
/// and index, or, seen through another mount, the same index, size and
/// times.
bool SameFile(const Snapshot& a, const Snapshot& b);

/// True when `now` is `then` with nothing written since: the same file,
/// size, and modification and change times. The input must stay so.
bool Unwritten(const Snapshot& then, const Snapshot& now);

/// True when what is at a name now is still what a replace decided on:
/// the same kind of thing, the same file, with the same mode, owner and
/// group. A write, another hard link, a new access time, a mode set to
/// what it was, or a rename away and back leave all that as it was.
bool StillAsLookedAt(const Snapshot& then, const Snapshot& now);

/// True when a file's snapshots cannot tell whether what they do not hold
/// (an ACL) has changed: the change time moved, or it has no part of a
/// second (a file system of whole seconds), so that a change in the same
/// second would not show.
bool MayHaveChangedUnseen(const Snapshot& then, const Snapshot& now);

/// The owner and the group of a file.
struct Owners {
  Id user = 0;
  Id group = 0;
};

/// The new image's permission bits, or a refusal.
struct ModeChoice {
  /// The old image's ACL names rights that the new image cannot keep
  /// without giving someone more than the old image did.
  bool refused = false;
  std::uint32_t mode = 0;
};

/// The permission bits for the new image of a replaced one: the old mode
/// without its set-ID and sticky bits, narrowed so that no user but the
/// runner may do more than before. `had` are the old image's owners, `got`
/// those the new file really has (the runner's, unless the system let the
/// old ones pass on). An old owner who is now in the group or among the
/// others gains nothing; the members of an old group that is not kept,
/// who now count among the others, gain nothing either. `has_acl`: the
/// old image's ACL is copied as it is, which is safe only where the
/// owners and the mode stay as they were.
ModeChoice NewImageMode(std::uint32_t old_mode, Owners had, Owners got, bool has_acl);

/// The mode the temporary file of an image is made with. A new image's
/// (`replacing` false) is any new file's. A replaced image's unnamed file,
/// which no one can open, gets the old mode from the start; a named one
/// stays private until its mode is set.
std::uint32_t CreationMode(bool replacing, std::uint32_t old_mode, bool unnamed);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_REPLACE_POLICY_H_
