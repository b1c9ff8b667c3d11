// SPDX-License-Identifier: MIT
// The steps of a pending image, in the order every system takes them (see
// pending_image.h).
#include "platform/pending_image.h"

#include <cassert>

namespace vorcask::platform {
namespace {

bool Refuse(Cause cause, Failure* why) {
  *why = {cause};
  return false;
}

bool Free(const PendingImage& image) {
  return image.at_name.kind == Snapshot::Kind::kNothing;
}

}  // namespace

bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image,
                        Failure* why) {
  assert(!image->temporary.made());
  image->name = SplitPath(path).name;
  if (image->name.empty()) return Refuse(Cause::kNoFileName, why);
  image->folder = input.folder;
  NameFacts facts;
  if (!LookAtImageName(input, image, &facts, why)) return false;
  if (Cause refusal = RefusalFor(facts); refusal != Cause::kNone) return Refuse(refusal, why);
  if (!image->temporary.Create(image->folder, image->name, image->old, why)) return false;
  if (!PassOn(image->old, image->temporary, why)) {
    image->temporary.Discard();
    return false;
  }
  return true;
}

CommitResult CommitImage(PendingImage* image, Failure* why) {
  assert(image->temporary.open());
  TemporaryFile& temporary = image->temporary;
  if (!temporary.EndWriting(!Free(*image), why)) {
    temporary.Discard();
    return CommitResult::kWriteFailed;
  }
  // A free name is taken only while it is free; one that held something is
  // replaced only while it holds what was looked at.
  const bool kept = Free(*image) ? temporary.KeepAtFreeName(image->name, why)
                                 : temporary.KeepOver(image->name, image->at_name, image->old, why);
  if (!kept) {
    if (temporary.open()) temporary.Discard();
    return CommitResult::kReplaceFailed;
  }
  return temporary.Close(why) ? CommitResult::kCommitted : CommitResult::kWriteFailed;
}

void AbandonImage(PendingImage* image) {
  assert(image->temporary.open());
  image->temporary.Discard();
}

}  // namespace vorcask::platform
