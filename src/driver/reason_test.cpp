// SPDX-License-Identifier: MIT
// Every cause of a failure has words of its own, on one line, at every step.
#include "driver/reason.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vorcask {
namespace {

using platform::Cause;
using platform::Failure;

constexpr Step kSteps[] = {Step::kRead, Step::kCreate, Step::kWrite, Step::kRemove};

TEST(Reason, EveryCauseHasOneLineOfItsOwnAtEveryStep) {
  for (Step step : kSteps) {
    std::map<std::string, int> seen;
    for (int i = 1; i <= static_cast<int>(platform::kLastCause); ++i) {
      const auto cause = static_cast<Cause>(i);
      const std::string reason = Reason(step, {cause, 5});
      EXPECT_FALSE(reason.empty()) << Verb(step) << ", cause " << i;
      EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
      // The system's words for its error 5 could be anything, and are
      // left out of the comparison.
      if (cause == Cause::kSystem) continue;
      const auto [at, fresh] = seen.emplace(reason, i);
      EXPECT_TRUE(fresh) << Verb(step) << ": causes " << at->second << " and " << i
                         << " both say \"" << reason << "\"";
    }
  }
}

TEST(Reason, NoCauseSaysNothingAndTheStepsHaveTheirVerbs) {
  for (Step step : kSteps) EXPECT_EQ(Reason(step, Failure{}), "");
  EXPECT_EQ(Verb(Step::kRead), "read");
  EXPECT_EQ(Verb(Step::kCreate), "create");
  EXPECT_EQ(Verb(Step::kWrite), "write");
  EXPECT_EQ(Verb(Step::kRemove), "remove");
  // A missing right reads as the step it kept from happening.
  EXPECT_EQ(Reason(Step::kRead, {Cause::kNoPermission}), "this user may not read it");
  EXPECT_EQ(Reason(Step::kCreate, {Cause::kNoPermission}),
            "this user may not replace it, or make files in its folder");
  EXPECT_EQ(Reason(Step::kRemove, {Cause::kNoPermission}), "this user may not remove it");
  EXPECT_EQ(Reason(Step::kCreate, {Cause::kSystem, 5}), platform::SystemMessage(5));
}

TEST(ReasonLine, NamesTheStepAndThePathOnOneLine) {
  EXPECT_EQ(ReasonLine(Step::kRead, "dir/game\n.bin", {Cause::kNoSuchFile}),
            "vorcask: error: cannot read \"dir/game\\x0A.bin\": there is no such file or folder");
  EXPECT_EQ(
      ReasonLine(Step::kRemove, ".game.c.abc123", {Cause::kNoPermission}, "vorcask: warning: "),
      "vorcask: warning: cannot remove \".game.c.abc123\": this user may not remove it");
  EXPECT_EQ(ReasonLine(Step::kCreate, "game.c10", Failure{}), "");
}

}  // namespace
}  // namespace vorcask
