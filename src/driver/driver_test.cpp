// SPDX-License-Identifier: MIT
// End-to-end runs of the real program in temporary directories: messages
// byte for byte, exit statuses, and exactly which files exist afterwards.
//
// VORCASK_PROGRAM names another program to test (vorcask.exe, say), and
// VORCASK_RUNNER a command to start it with (wine).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cassette/reference_image.h"

namespace {

namespace fs = std::filesystem;
using vorcask::testing::ReferenceImage;

// Output is compared byte for byte, so the CR LF is part of the expected text. The error texts
// that the tests append after it end without a line break.
const std::string kBanner = ".bin to .c10 by quallorn\r\n";
const std::string kUsage = "usage: vorcask <file.bin> <start address> <EXEC>\r\n";

// A variable that is set but empty counts as unset and gives the fallback, so `VORCASK_RUNNER=`
// means no runner.
std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// A Windows build, run under Wine.
bool IsWindowsProgram() {
  // The quoted name is the environment variable; the bare one is a macro holding the default path,
  // used when the variable is unset or empty.
  std::string program = Environment("VORCASK_PROGRAM", VORCASK_PROGRAM);
  // The length is tested first because `size() - 4` would wrap around for a shorter name. The
  // comparison is case-sensitive.
  return program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

struct Result {
  std::string output;
  // Stays -1 when no pipe could be made, and is -1 too when a signal ended the program; a real
  // exit status is 0 to 255.
  int status = -1;
};

// Runs the program with `arguments` in `directory`; returns what it wrote
// to standard output and its exit status.
Result RunProgram(const fs::path& directory, const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  // The runner is split at white space, with no quoting, so it may carry arguments of its own; an
  // empty one adds no word.
  std::istringstream runner(Environment("VORCASK_RUNNER", ""));
  for (std::string word; runner >> word;) command.push_back(word);
  // Made absolute here, in the parent, because the child changes directory before exec and a
  // relative path would then lead elsewhere.
  command.push_back(fs::absolute(Environment("VORCASK_PROGRAM", VORCASK_PROGRAM)).string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `command`, which must not change from here until exec.
  // The null pointer ends the list, as execvp requires.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output goes into the pipe; standard error stays that of the test.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (chdir(directory.c_str()) == 0) execvp(argv[0], argv.data());
    // Reached when chdir or exec fails. `_exit` ends the forked copy of the test process without
    // running its exit handlers or flushing its buffered output a second time.
    _exit(127);
  }
  // While the parent holds a write end, the pipe never reports its end, and the loop below would
  // wait forever.
  close(pipe_fds[1]);
  Result result;
  char buffer[4096];
  // The pipe is drained before waitpid: a program that filled it would block in its write while
  // the parent waited for it to exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A file that cannot be opened reads as an empty string, so comparing it with a non-empty expected
// image fails instead of throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes have left its buffer
  // before the program starts.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Program(std::size_t size) {
  std::string bytes;
  // 37 is odd, so all 256 byte values occur before the pattern repeats: 11, 48, 85 and so on. The
  // result depends on the size alone, so a test can call this again to get the bytes it expects.
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return bytes;
}

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorcask-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why `pattern` is a writable string and
    // holds the real name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Links are removed, not followed, so what a test's links lead to survives. The error code
    // keeps a failed cleanup from throwing.
    fs::remove_all(dir_, ignored);
  }

  /// The names in the directory, links included, sorted.
  std::set<std::string> Names() const {
    // Directory order is unspecified; a set makes the result comparable. Subdirectories appear by
    // name, without their contents.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(Conversion, WrongArgumentCountShowsUsage) {
  WriteFile(dir_ / "game.bin", Program(10));
  // Zero, one, two and four arguments: the counts around the three that the program takes.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"game.bin"}, {"game.bin", "1"}, {"game.bin", "1", "2", "3"}}) {
    Result r = RunProgram(dir_, arguments);
    EXPECT_EQ(r.output, kBanner + kUsage) << arguments.size() << " arguments";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Names(), std::set<std::string>{"game.bin"});
  }
}

TEST_F(Conversion, WritesTheImageBesideTheInput) {
  const std::string program = Program(600);
  WriteFile(dir_ / "game.bin", program);
  Result r = RunProgram(dir_, {"game.bin", "$4000", "$4010"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  std::string image = ReadFile(dir_ / "game.c10");
  // 600 bytes make two blocks of 255 and one of 90. Each block adds 6 bytes to its data, and 283
  // are fixed: 283 + 600 + 3 * 6 = 901.
  EXPECT_EQ(image.size(), 901u);
  // The reference takes the EXEC address before the load address, the reverse of the command line.
  EXPECT_EQ(image, ReferenceImage(program, "GAME    ", 0x4010, 0x4000));
  EXPECT_EQ(ReadFile(dir_ / "game.bin"), program);
}

TEST_F(Conversion, ReadsEveryNotationAndNamesTheTapeFromThePath) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output_name, tape_name;
    unsigned exec, load;
  };
  // A final .bin is dropped from the output name in either case, while another extension stays:
  // data.dat gives data.dat.c10. The tape name loses either extension, is put in capitals, and is
  // cut or padded to 8 characters. Addresses wrap at 16 bits, so -1 is 65535 and 65536 is 0; abc
  // gives 0, and 0x4000 also gives 0, since hexadecimal is written with $.
  const Case cases[] = {
      {{"sub/Hello_World.BIN", "16384", "%1111"}, "sub/Hello_World.c10", "HELLO_WO", 15, 16384},
      {{"sub/data.dat", "-1", "abc"}, "sub/data.dat.c10", "DATA    ", 0, 65535},
      {{"./sub/my game.bin", "+$10", "65536"}, "sub/my game.c10", "MY GAME ", 0, 16},
      {{"sub/noext", " \t$7f", "0x4000"}, "sub/noext.c10", "NOEXT   ", 0, 127},
  };
  fs::create_directory(dir_ / "sub");
  for (const Case& c : cases) {
    const std::string program = Program(300);
    WriteFile(dir_ / c.arguments[0], program);
    Result r = RunProgram(dir_, c.arguments);
    EXPECT_EQ(r.output, kBanner) << c.arguments[0];
    EXPECT_EQ(r.status, 0) << c.arguments[0];
    EXPECT_EQ(ReadFile(dir_ / c.output_name), ReferenceImage(program, c.tape_name, c.exec, c.load))
        << c.arguments[0];
  }
}

TEST_F(Conversion, EmptyInputGivesTheShortestImage) {
  WriteFile(dir_ / "empty.bin", "");
  Result r = RunProgram(dir_, {"empty.bin", "0", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "empty.c10"), ReferenceImage("", "EMPTY   ", 0, 0));
  // With no data there are no blocks, which leaves the fixed 283 bytes.
  EXPECT_EQ(ReadFile(dir_ / "empty.c10").size(), 283u);
}

TEST_F(Conversion, OverwritesAnExistingImageWholly) {
  WriteFile(dir_ / "game.bin", Program(10));
  // Far longer than the new image of 283 + 10 + 6 = 299 bytes, so any old tail left behind would
  // fail the comparison.
  WriteFile(dir_ / "game.c10", std::string(5000, 'x'));
  Result r = RunProgram(dir_, {"game.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(10), "GAME    ", 2, 1));
}

TEST_F(Conversion, InputThatCannotBeReadIsReported) {
  fs::create_directory(dir_ / "folder.bin");
  // A missing file, a directory and a path through a missing folder must all give the same
  // message, with the name as typed, and leave no image.
  for (std::string input : {"nofile.bin", "folder.bin", "nodir/x.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"});
    EXPECT_EQ(r.output, kBanner + "error read " + input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(Names(), std::set<std::string>{"folder.bin"}) << input;
  }
}

TEST_F(Conversion, OutputThatCannotBeCreatedLeavesEverythingAsItWas) {
  WriteFile(dir_ / "game.bin", Program(20));
  fs::create_directory(dir_ / "game.c10");
  // A dangling link whose target lies in folders that do not exist, so nothing can be created
  // through it either.
  fs::create_directory_symlink("no/such/dir", dir_ / "tape.c10");
  WriteFile(dir_ / "tape.bin", Program(20));
  for (std::string input : {"game.bin", "tape.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"});
    EXPECT_EQ(r.output, kBanner + "error create .c10") << input;
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(ReadFile(dir_ / input), Program(20));
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "game.c10"));
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", "tape.bin", "tape.c10"}));
}

TEST_F(Conversion, OutputInAReadOnlyDirectoryIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
  fs::create_directory(dir_ / "ro");
  WriteFile(dir_ / "ro/game.bin", Program(20));
  // Without write permission the folder can still be searched and its input read, but no new name
  // can be made in it.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  Result r = RunProgram(dir_, {"ro/game.bin", "1", "2"});
  // Restored at once, because TearDown could not delete the folder's contents otherwise.
  fs::permissions(dir_ / "ro", fs::perms::owner_all);
  EXPECT_EQ(r.output, kBanner + "error create .c10");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "ro/game.c10"));
}

TEST_F(Conversion, InputWithoutReadPermissionIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read a file without read permission";
  WriteFile(dir_ / "secret.bin", Program(20));
  fs::permissions(dir_ / "secret.bin", fs::perms::none);
  Result r = RunProgram(dir_, {"secret.bin", "1", "2"});
  fs::permissions(dir_ / "secret.bin", fs::perms::owner_all);
  EXPECT_EQ(r.output, kBanner + "error read secret.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Names(), std::set<std::string>{"secret.bin"});
}

TEST_F(Conversion, OutputNamingTheInputThroughALinkIsRefused) {
  const std::string program = Program(700);
  WriteFile(dir_ / "game.bin", program);
  // Here the output name leads to the input by a symbolic link, below by a hard link. Opening
  // either for writing would truncate the program being converted.
  fs::create_symlink("game.bin", dir_ / "game.c10");
  fs::create_directory(dir_ / "hard");
  WriteFile(dir_ / "hard/prog.bin", program);
  fs::create_hard_link(dir_ / "hard/prog.bin", dir_ / "hard/prog.c10");
  for (std::string input : {"game.bin", "hard/prog.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"});
    EXPECT_EQ(r.output, kBanner + "error create .c10") << input;
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(ReadFile(dir_ / input), program) << input;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "game.c10"));
}

TEST_F(Conversion, FailedWriteRemovesTheIncompleteImage) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  WriteFile(dir_ / "game.bin", Program(100000));
  // /dev/full can be opened, but each write to it fails as on a full disk, so the error comes
  // after the output was opened.
  fs::create_symlink("/dev/full", dir_ / "game.c10");
  Result r = RunProgram(dir_, {"game.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner + "error write .c10");
  EXPECT_EQ(r.status, 1);
  if (IsWindowsProgram() && fs::is_symlink(dir_ / "game.c10")) {
    // Wine deletes no name that leads to a device; what is left is the
    // link itself, and the device is untouched.
    EXPECT_EQ(fs::read_symlink(dir_ / "game.c10"), "/dev/full");
  } else {
    EXPECT_EQ(Names(), std::set<std::string>{"game.bin"});
  }
  EXPECT_EQ(ReadFile(dir_ / "game.bin"), Program(100000));
}

TEST_F(Conversion, InputShorterThanItsSizeIsReportedNotPadded) {
  // sysfs files claim a size of a page and deliver a few bytes.
  const fs::path sysfs = "/sys/devices/system/cpu/online";
  struct stat st;
  // The test needs a file whose reported size exceeds what reading it yields; elsewhere it would
  // prove nothing, so it is skipped.
  if (stat(sysfs.c_str(), &st) != 0 ||
      static_cast<std::size_t>(st.st_size) <= ReadFile(sysfs).size()) {
    GTEST_SKIP() << sysfs << " is missing or not larger than its contents";
  }
  fs::create_symlink(sysfs, dir_ / "short.bin");
  Result r = RunProgram(dir_, {"short.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner + "error read short.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Names(), std::set<std::string>{"short.bin"});
}

TEST_F(Conversion, InputsOf4GiBAndMoreAreWrittenWhole) {
  if (!Environment("VORCASK_RUNNER", "").empty())
    GTEST_SKIP() << "4 GiB is too slow under a runner";
  // A sparse input reads as zeros and takes no room; the image goes into a
  // pipe that this test drains, counting its bytes and keeping its tail.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 2;
  std::ofstream(dir_ / "huge.bin").close();
  fs::resize_file(dir_ / "huge.bin", size);
  const fs::path fifo = dir_ / "huge.c10";
  // The pipe must stand under the image's name before the program starts, so that the program
  // writes into it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that opening never blocks; non-blocking, so that the
  // reader can stop once the program has ended and the pipe is empty.
  int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer, larger hand-overs
  std::uint64_t total = 0;
  std::string tail;
  // Only this flag is shared while both threads run; `total` and `tail` belong to the reader until
  // join.
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      // The timeout lets the loop look at `ended` even when no more data arrives.
      poll(&p, 1, 100);
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        tail.append(buffer.data(), static_cast<std::size_t>(n));
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      } else if (ended) {
        break;
      }
    }
  });
  Result r = RunProgram(dir_, {"huge.bin", "$4000", "$4000"});
  ended = true;
  reader.join();
  close(fd);
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  // 2^32 + 2 bytes: 16843009 full blocks and a last block of 3 bytes.
  EXPECT_EQ(total, 283 + size + 6 * 16843010ull);
  EXPECT_EQ(tail.substr(tail.size() - 15),
            std::string("\x55\x3C\x01\x03\0\0\0\x04\x55\x55\x3C\xFF\x00\xFF\x55", 15));
}

TEST_F(Conversion, UnicodeNameGivesTheImageBesideIt) {
  const std::string name = "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0";  // Cyrillic "igra"
  WriteFile(dir_ / (name + ".bin"), Program(30));
  Result r = RunProgram(dir_, {name + ".bin", "$4000", "$4000"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / (name + ".c10")),
            ReferenceImage(Program(30), "????    ", 0x4000, 0x4000));
}

TEST_F(Conversion, NameThatIsNotUtf8IsUsedAsDelivered) {
  if (IsWindowsProgram()) GTEST_SKIP() << "a Windows program sees only names that are Unicode";
  const std::string name = "\xff\xfe game";
  WriteFile(dir_ / (name + ".bin"), Program(30));
  Result r = RunProgram(dir_, {name + ".bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  // Each of the two invalid bytes becomes one question mark on the tape, while the file name keeps
  // them unchanged.
  EXPECT_EQ(ReadFile(dir_ / (name + ".c10")), ReferenceImage(Program(30), "?? GAME ", 2, 1));
  // No such file exists; the message must repeat the raw byte as it was given.
  EXPECT_EQ(RunProgram(dir_, {"\xff.bin", "1", "2"}).output, kBanner + "error read \xff.bin");
}

}  // namespace
