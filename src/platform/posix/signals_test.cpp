// SPDX-License-Identifier: MIT
// Which signals the POSIX build cleans up after.
#include <gtest/gtest.h>

#include <csignal>
#include <utility>
#include <vector>

#include "platform/posix/signals.h"

namespace vorcask {
namespace {

TEST(PosixSignals, EveryOneThatEndsAProcessAndNoOther) {
  std::vector<std::pair<int, bool>> cases = {
      {SIGTERM, true},  {SIGINT, true},   {SIGHUP, true},    {SIGQUIT, true},  {SIGUSR1, true},
      {SIGUSR2, true},  {SIGALRM, true},  {SIGVTALRM, true}, {SIGPROF, true},  {SIGSEGV, true},
      {SIGBUS, true},   {SIGABRT, true},  {SIGFPE, true},    {SIGILL, true},   {SIGSYS, true},
      {SIGTRAP, true},  {SIGXCPU, true},  {SIGXFSZ, true},   {SIGPIPE, true},  {SIGKILL, false},
      {SIGSTOP, false}, {SIGCHLD, false}, {SIGCONT, false},  {SIGTSTP, false}, {SIGTTIN, false},
      {SIGTTOU, false}, {SIGURG, false},  {SIGWINCH, false}, {0, false},
  };
#if defined(__linux__)
  // Linux ends a process for these; other systems have none, or ignore SIGIO.
  cases.insert(cases.end(), {{SIGIO, true}, {SIGPWR, true}, {SIGRTMIN, true}, {SIGRTMAX, true}});
#else
  cases.push_back({SIGIO, false});
#endif
  for (const auto& [signal_number, ends] : cases) {
    EXPECT_EQ(platform::EndsTheProcess(signal_number), ends) << signal_number;
  }
}

}  // namespace
}  // namespace vorcask
