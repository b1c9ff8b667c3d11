// SPDX-License-Identifier: MIT
// The words of the line on standard error that says why a run failed.
#ifndef VORCASK_DRIVER_REASON_H_
#define VORCASK_DRIVER_REASON_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vorcask {

/// The step of a run that failed. The first three are those of the error
/// messages on standard output; kRemove is the removal of a temporary
/// file, after any of them.
enum class Step { kRead, kCreate, kWrite, kRemove };

/// The step's verb, as the line names it: "read", "create", ...
std::string_view Verb(Step step);

/// Why `step` failed, in words for the line on standard error: one line,
/// never empty but for Cause::kNone, which has nothing to say.
std::string Reason(Step step, const platform::Failure& failure);

}  // namespace vorcask

#endif  // VORCASK_DRIVER_REASON_H_
