// SPDX-License-Identifier: MIT
// The warnings, end to end: the real program in a temporary directory, with
// its standard output and standard error apart. A warning is one line on
// standard error and changes nothing else: not the image, not the standard
// output, not the exit status. A run that has nothing to warn of writes
// nothing there at all.
//
// VORCASK_PROGRAM names another program to test (vorcask.exe, say), and
// VORCASK_RUNNER a command to start it with (wine).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cassette/reference_image.h"
#include "driver/e2e.h"

namespace {

namespace fs = std::filesystem;
using vorcask::e2e::Environment;
using vorcask::e2e::kBanner;
using vorcask::e2e::kErrorCreate;
using vorcask::e2e::kUsage;
using vorcask::e2e::ReadFile;
using vorcask::e2e::WriteFile;
using vorcask::testing::ReferenceImage;

// The start of a warning line only: the error that ends a failed run begins with "vorcask: " and
// lacks the word "warning", so the two can be told apart on the same stream.
const std::string kPrefix = "vorcask: warning: ";

// A Windows build, run under Wine, ends its lines as Windows does.
std::string LineEnd() {
  // Used for lines on standard error only. The expected standard output of --version below spells
  // its "\r\n" out, on every system.
  return vorcask::e2e::IsWindowsProgram() ? "\r\n" : "\n";
}

// The shared runner reads standard output only; here standard error is
// read apart from it.
struct Result {
  std::string out, err;
  int status = -1;  // the exit status, or -1 when it did not exit
};

// Reads both pipes to their ends, then waits for the program; kills it
// after a minute, so that a hang fails the test instead of the suite.
Result Collect(pid_t pid, int out, int err) {
  Result result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // A pipe read to its end becomes -1 here. poll skips negative descriptors and gives them no
  // events, so the other pipe can go on alone.
  int fds[2] = {out, err};
  std::string* texts[2] = {&result.out, &result.err};
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The wait is cut into tenths of a second so that the deadline is looked at again even when
    // the program writes nothing. An interrupted poll is simply tried again.
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a pipe whose writers are gone may report POLLHUP alone,
      // and the read below then returns 0.
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  // A descriptor still open here means that the deadline passed. The kill comes before waitpid,
  // which would otherwise wait for a hung program, and while the pid still belongs to the unreaped
  // child, so a second kill does no harm.
  for (int fd : fds) {
    if (fd >= 0) {
      kill(pid, SIGKILL);
      close(fd);
    }
  }
  int status = 0;
  // A program ended by a signal, the SIGKILL above included, keeps status -1, which matches no
  // exit status a test expects.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Starts the program in `directory` and hands the read ends of its two pipes to Collect. When a
// pipe or the fork fails, the result is empty with status -1, so the caller's status check fails.
Result RunProgram(const fs::path& directory, const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  std::istringstream runner(Environment("VORCASK_RUNNER", ""));
  // Splits the runner at white space, so it may carry options of its own; an empty one adds no
  // word.
  for (std::string word; runner >> word;) command.push_back(word);
  // Made absolute here because the child changes its directory before execvp, and a relative path
  // would then be looked up in the test's directory.
  command.push_back(fs::absolute(Environment("VORCASK_PROGRAM", VORCASK_PROGRAM)).string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  // The pointers lead into the strings of `command`, which must not grow or change from here until
  // execvp.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0) return {};
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    // Standard input is /dev/null, so the program can never wait for a terminal. One failed step
    // skips the exec, and the child ends with 127.
    if (null >= 0 && dup2(null, STDIN_FILENO) >= 0 && dup2(out[1], STDOUT_FILENO) >= 0 &&
        dup2(err[1], STDERR_FILENO) >= 0 && chdir(directory.c_str()) == 0) {
      close(out[0]);
      close(err[0]);
      execvp(argv[0], argv.data());
    }
    // _exit, not exit: the child is a copy of the test process and must not run its exit handlers
    // or write out its buffered output a second time.
    _exit(127);
  }
  // The parent has to give up its write ends: while it held them, the pipes would never reach
  // their end and Collect would run to its deadline.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return {};
  }
  return Collect(pid, out[0], err[0]);
}

std::string Raw(std::size_t size) {
  return vorcask::e2e::Program(size);
}

// High byte first, so 0x4C00 gives 4C 00. The string is built from two characters, so a zero byte
// is kept.
std::string Word(unsigned value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A disk binary's segment, and its closing record.
std::string Segment(const std::string& data, unsigned load) {
  // A character, not the literal "\x00", which would add nothing. Segment(Raw(18), 0x4C00) begins
  // 00 00 12 4C 00, with the data after it.
  return '\x00' + Word(static_cast<unsigned>(data.size())) + Word(load) + data;
}
std::string Closing(unsigned exec) {
  // Laid out like a segment header, but with FF first and a length of zero: Closing(0x4C00) is FF
  // 00 00 4C 00.
  return "\xFF" + Word(0) + Word(exec);
}

std::string DiskBinaryLine(const std::string& path, const std::string& count,
                           const std::string& exec) {
  return kPrefix + "\"" + path + "\" is a disk binary (" + count + ", exec " + exec +
         "): its headers go onto the tape as data; assemble to a raw binary instead";
}

std::string AddressLine(const std::string& role, const std::string& argument,
                        const std::string& read_as, const std::string& advice) {
  return kPrefix + role + " \"" + argument + "\" reads as " + read_as + "; " + advice;
}

class Warnings : public vorcask::e2e::Conversion {};

TEST_F(Warnings, OnStandardErrorOnlyAndTheImageIsTheRawRulesAlways) {
  // The arguments are the text typed; `load` and `exec` are the numbers the image must carry for
  // them, warned of or not.
  struct Case {
    const char* what;
    std::string input;
    std::string load_argument, exec_argument;
    unsigned load, exec;
    std::vector<std::string> warnings;
  };
  const std::string one = Segment(Raw(18), 0x4C00) + Closing(0x4C00);
  const std::string two = Segment(Raw(300), 0x4000) + Segment(Raw(7), 0x0E00) + Closing(0x4010);
  const std::string hex = "hexadecimal is written ";
  const std::string wide = "an address has 16 bits: 0 to 65535, or $0000 to $FFFF";
  // Reading stops at the first character that does not fit: "0x4000" gives 0, "4C00" gives 4, and
  // "4000h" gives decimal 4000, which is $0FA0. Values keep 16 bits, so 65536 becomes 0, while
  // "-1" becomes $FFFF without a warning. Several warnings come in the order start address, exec
  // address, disk binary.
  const Case cases[] = {
      {"raw bytes", Raw(300), "$4000", "$4010", 0x4000, 0x4010, {}},
      {"an empty input", "", "0", "0", 0, 0, {}},
      {"a one-segment disk binary",
       one,
       "$4C00",
       "$4C00",
       0x4C00,
       0x4C00,
       {DiskBinaryLine("game.bin", "1 segment", "$4C00")}},
      {"a two-segment disk binary",
       two,
       "$4000",
       "$4010",
       0x4000,
       0x4010,
       {DiskBinaryLine("game.bin", "2 segments", "$4010")}},
      {"a file that only starts like one",
       Segment(Raw(18), 0x4C00) + Raw(40),
       "$4C00",
       "$4C00",
       0x4C00,
       0x4C00,
       {}},
      {"one with a byte after its closing record",
       one + "\x39",
       "$4C00",
       "$4C00",
       0x4C00,
       0x4C00,
       {}},
      {"one cut short", one.substr(0, one.size() - 1), "$4C00", "$4C00", 0x4C00, 0x4C00, {}},
      {"0x",
       Raw(10),
       "0x4000",
       "$4000",
       0,
       0x4000,
       {AddressLine("start address", "0x4000", "$0000", hex + "$4000")}},
      {"a suffix h",
       Raw(10),
       "$4000",
       "4000h",
       0x4000,
       4000,
       {AddressLine("exec address", "4000h", "$0FA0", hex + "$4000")}},
      {"&H",
       Raw(10),
       "&H4C00",
       "$4C00",
       0,
       0x4C00,
       {AddressLine("start address", "&H4C00", "$0000", hex + "$4C00")}},
      {"digits without their $",
       Raw(10),
       "4C00",
       "$4C00",
       4,
       0x4C00,
       {AddressLine("start address", "4C00", "$0004",
                    hex + "$4C00, and in a shell quoted: '$4C00'")}},
      {"65536",
       Raw(10),
       "65536",
       "0",
       0,
       0,
       {AddressLine("start address", "65536", "$0000", wide)}},
      {"$10000",
       Raw(10),
       "0",
       "$10000",
       0,
       0,
       {AddressLine("exec address", "$10000", "$0000", wide)}},
      {"both addresses and a disk binary",
       one,
       "0x4C00",
       "65536",
       0,
       0,
       {AddressLine("start address", "0x4C00", "$0000", hex + "$4C00"),
        AddressLine("exec address", "65536", "$0000", wide),
        DiskBinaryLine("game.bin", "1 segment", "$4C00")}},
      {"$ and %", Raw(10), "$4000", "%1010", 0x4000, 10, {}},
      {"decimal and a sign", Raw(10), "16384", "-1", 16384, 0xFFFF, {}},
      {"a plus and the top", Raw(10), "+$10", "65535", 16, 0xFFFF, {}},
  };
  for (const Case& c : cases) {
    // The directory serves all cases, so from the second one on the run also replaces the image of
    // the case before.
    WriteFile(dir_ / "game.bin", c.input);
    Result r = RunProgram(dir_, {"game.bin", c.load_argument, c.exec_argument});
    std::string expected;
    // With no warnings `expected` stays empty, and the comparison then demands a silent standard
    // error.
    for (const std::string& line : c.warnings) expected += line + LineEnd();
    EXPECT_EQ(r.err, expected) << c.what;
    EXPECT_EQ(r.out, kBanner) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    // The reference is made from the whole input, so a disk binary's headers and closing record
    // must be in the image as data.
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(c.input, "GAME    ", c.load, c.exec))
        << c.what;
    EXPECT_EQ(ReadFile(dir_ / "game.bin"), c.input) << c.what;
  }
}

TEST_F(Warnings, AFailedRunWarnsOfItsAddressesButNotOfAnImageItDidNotWrite) {
  // A complete disk binary, which would be warned of if the image were written.
  WriteFile(dir_ / "game.bin", Segment(Raw(18), 0x4C00) + Closing(0x4C00));
  fs::create_directory(dir_ / "game.c10");  // the image cannot be made
  Result r = RunProgram(dir_, {"game.bin", "0x4C00", "$4C00"});
  EXPECT_EQ(r.out, kBanner + kErrorCreate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, AddressLine("start address", "0x4C00", "$0000", "hexadecimal is written $4C00") +
                       LineEnd() + "vorcask: cannot make \"game.c10\": it is a folder" + LineEnd());
}

TEST_F(Warnings, HelpAndVersionAnswerAndEverythingElseKeepsTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  };
  // The two options count only in this exact spelling and alone. Anything else here, no arguments
  // included, prints the same usage text as --help but exits with 2.
  const Case cases[] = {
      {{"--help"}, kBanner + kUsage, 0},
      {{"--version"}, kBanner + "vorcask " VORCASK_VERSION "\r\n", 0},
      {{}, kBanner + kUsage, 2},
      {{"-h"}, kBanner + kUsage, 2},
      {{"--HELP"}, kBanner + kUsage, 2},
      {{"--help", "x"}, kBanner + kUsage, 2},
      {{"--version", "1", "2", "3"}, kBanner + kUsage, 2},
  };
  for (const Case& c : cases) {
    Result r = RunProgram(dir_, c.arguments);
    // An empty list has no first argument to name. Two cases begin with --help or share its text,
    // so the first message adds the count.
    std::string what = c.arguments.empty() ? "no arguments" : c.arguments[0];
    EXPECT_EQ(r.out, c.out) << what << ", " << c.arguments.size() << " arguments";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, "") << what;
  }
  // None of these runs may leave a file behind, not even a temporary one.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
