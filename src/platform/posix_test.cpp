// SPDX-License-Identifier: MIT
// The POSIX text rules: bytes as delivered, ASCII case mapping, and UTF-8
// characters narrowed to '?' unless they are ASCII.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_policy.h"
#include "rules/rules.h"

namespace vorcask {
namespace {

constexpr TextMapping kPlatformText = {platform::UpperCase, platform::LowerCase,
                                       platform::NarrowPerCharacter};

std::string AsString(const TapeName& name) {
  return std::string(name.begin(), name.end());
}

TEST(PosixText, CaseMappingTouchesAsciiLettersOnly) {
  EXPECT_EQ(platform::UpperCase("az AZ 09 \xc3\xa9\xff"), "AZ AZ 09 \xc3\xa9\xff");
  EXPECT_EQ(platform::LowerCase("AZ az @[ \xc3\x89"), "az az @[ \xc3\x89");
}

TEST(PosixText, TapeNameCountsUtf8CharactersAndInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      // Cyrillic "igra": four two-byte characters.
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0.bin", "????    "},
      {"caf\xc3\xa9.bin", "CAF?    "},
      // A three-byte and a four-byte character count once each.
      {"a\xe2\x82\xac"
       "b\xf0\x9f\x98\x80"
       "c.bin",
       "A?B?C   "},
      // Bytes that are not UTF-8 count one each: a lone continuation byte,
      // a truncated sequence, an overlong form, an encoded surrogate.
      {"\x80x.bin", "?X      "},
      {"a\xe2\x82.bin", "A??     "},
      {"\xc0\xafz", "??Z     "},
      {"\xe0\x80\x80", "???     "},
      {"\xf0\x8f\xbf\xbf", "????    "},
      {"\xed\xa0\x80q", "???Q    "},
      {"\xf4\x90\x80\x80", "????    "},
      {"\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0xyz", "????????"},
  };
  for (const auto& [path, name] : cases)
    EXPECT_EQ(AsString(TapeNameFor(path, kPlatformText)), name) << path;
}

TEST(PosixText, BinTestLowerCasesAsciiOnly) {
  EXPECT_EQ(OutputPathFor("x.B\xc4\xb0N", kPlatformText), "x.B\xc4\xb0N.c10");
  EXPECT_EQ(OutputPathFor("\xff.BIN", kPlatformText), "\xff.c10");
}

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
