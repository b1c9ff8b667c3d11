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

/// Begins the line on standard error that says why a run failed, as
/// kWarningPrefix begins a warning.
constexpr std::string_view kErrorPrefix = "vorcask: error: ";

/// The whole line that says why `step` failed for `path`, such as
/// vorcask: error: cannot read "game.bin": there is no such file or folder
/// or "" when the failure has no words. `prefix` begins it.
std::string ReasonLine(Step step, std::string_view path, const platform::Failure& failure,
                       std::string_view prefix = kErrorPrefix);

}  // namespace vorcask

#endif  // VORCASK_DRIVER_REASON_H_
