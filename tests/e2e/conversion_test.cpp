// SPDX-License-Identifier: MIT
// End-to-end runs of the real program in temporary directories: messages
// byte for byte, exit statuses, and exactly which files exist afterwards.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/reference_image.h"

namespace {

namespace fs = std::filesystem;
using namespace vorcask::e2e;
using vorcask::testing::ReferenceImage;

TEST_P(Conversion, WrongArgumentCountShowsUsage) {
  WriteFile(dir_ / "game.bin", Program(10));
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"game.bin"}, {"game.bin", "1"}, {"game.bin", "1", "2", "3"}}) {
    Result r = RunProgram(dir_, arguments);
    EXPECT_EQ(r.output, kBanner + kUsage) << arguments.size() << " arguments";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Names(), std::set<std::string>{"game.bin"});
  }
}

TEST_P(Conversion, WritesTheImageBesideTheInput) {
  const std::string program = Program(600);
  WriteFile(dir_ / "game.bin", program);
  Result r = RunProgram(dir_, {"game.bin", "$4000", "$4010"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
  std::string image = ReadFile(dir_ / "game.c10");
  EXPECT_EQ(image.size(), 901u);
  EXPECT_EQ(image, ReferenceImage(program, "GAME    ", 0x4000, 0x4010));
  EXPECT_EQ(ReadFile(dir_ / "game.bin"), program);
}

TEST_P(Conversion, ReadsEveryNotationAndNamesTheTapeFromThePath) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output_name, tape_name;
    unsigned load, exec;
  };
  const Case cases[] = {
      {{"sub/Hello_World.BIN", "16384", "%1111"}, "sub/Hello_World.c10", "HELLO_WO", 16384, 15},
      {{"sub/data.dat", "-1", "abc"}, "sub/data.dat.c10", "DATA    ", 65535, 0},
      {{"./sub/my game.bin", "+$10", "65536"}, "sub/my game.c10", "MY GAME ", 16, 0},
      {{"sub/noext", " \t$7f", "0x4000"}, "sub/noext.c10", "NOEXT   ", 127, 0},
      {{"sub/v1.2 final", "1", "2"}, "sub/v1.2 final.c10", "V1.2 FIN", 1, 2},
  };
  fs::create_directory(dir_ / "sub");
  for (const Case& c : cases) {
    const std::string program = Program(300);
    WriteFile(dir_ / c.arguments[0], program);
    Result r = RunProgram(dir_, c.arguments);
    EXPECT_EQ(r.output, kBanner) << c.arguments[0];
    EXPECT_EQ(r.status, 0) << c.arguments[0];
    EXPECT_EQ(ReadFile(dir_ / c.output_name), ReferenceImage(program, c.tape_name, c.load, c.exec))
        << c.arguments[0];
  }
}

TEST_P(Conversion, InputsAtBlockEdgesGiveExactImages) {
  // Whole blocks only, and one byte either side of them.
  for (std::size_t size : {0u, 254u, 255u, 256u, 510u}) {
    const std::string program = Program(size);
    WriteFile(dir_ / "edge.bin", program);
    Result r = RunProgram(dir_, {"edge.bin", "0", "0"});
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(ReadFile(dir_ / "edge.c10"), ReferenceImage(program, "EDGE    ", 0, 0)) << size;
    EXPECT_EQ(ReadFile(dir_ / "edge.c10").size(), ImageLength(size)) << size;
  }
}

TEST_P(Conversion, ReplacesAnExistingImageWithoutWritingIntoIt) {
  WriteFile(dir_ / "game.bin", Program(10));
  WriteFile(dir_ / "game.c10", std::string(5000, 'x'));
  // A second name for the old image keeps what it held: the new image is a
  // new file, so no reader of the old one ever sees a mixture.
  fs::create_hard_link(dir_ / "game.c10", dir_ / "old.c10");
  Result r = RunProgram(dir_, {"game.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(10), "GAME    ", 1, 2));
  EXPECT_EQ(ReadFile(dir_ / "old.c10"), std::string(5000, 'x'));
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", "old.c10"}));
}

TEST_P(Conversion, InputThatIsNotAnOrdinaryFileIsReportedAtOnce) {
  fs::create_directory(dir_ / "folder.bin");
  ASSERT_EQ(mkfifo((dir_ / "fifo.bin").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero.bin");
  fs::create_symlink("/dev/null", dir_ / "null.bin");
  // A /proc file claims 0 bytes and delivers text.
  fs::create_symlink("/proc/version", dir_ / "proc.bin");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir_ / "sock.bin").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A writer waiting for a reader to open the FIFO must go on waiting: it
  // is not the program's to release.
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open((dir_ / "fifo.bin").c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  const std::set<std::string> before = Names();
  for (std::string input : {"nofile.bin", "nodir/x.bin", "folder.bin", "fifo.bin", "zero.bin",
                            "null.bin", "proc.bin", "sock.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"});
    EXPECT_FALSE(r.timed_out) << input;
    EXPECT_EQ(r.output, kBanner + "error read " + input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(Names(), before) << input;
  }
  int status;
  // Windows has no FIFOs, and Wine opens one to find out what it is.
  if (!IsWindowsProgram()) {
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO's writer was let go";
  }
  kill(writer, SIGKILL);
  waitpid(writer, &status, 0);
  close(sock);
}

TEST_P(Conversion, OutputThatCannotBeCreatedLeavesEverythingAsItWas) {
  WriteFile(dir_ / "game.bin", Program(20));
  fs::create_directory(dir_ / "game.c10");
  // The refusals look through a link at the output name.
  fs::create_directory(dir_ / "adir");
  fs::create_directory_symlink("adir", dir_ / "tape.c10");
  WriteFile(dir_ / "tape.bin", Program(20));
  const std::set<std::string> before = Names();
  for (std::string input : {"game.bin", "tape.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"});
    EXPECT_EQ(r.output, kBanner + kErrorCreate) << input;
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(ReadFile(dir_ / input), Program(20));
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "game.c10"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "tape.c10"));
  EXPECT_TRUE(fs::is_empty(dir_ / "adir"));
  EXPECT_EQ(Names(), before);
}

// Root may read and write anything: as root, these cases run the program
// as the user nobody, who owns the files but lacks the permission.

TEST_P(Conversion, OutputInAReadOnlyDirectoryIsRefused) {
  // No new file can be made there, even though the old image is writable.
  fs::create_directory(dir_ / "ro");
  WriteFile(dir_ / "ro/game.bin", Program(20));
  WriteFile(dir_ / "ro/game.c10", "old image");
  Options options;
  std::string why = RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << "root may write into a read-only directory, and " << why;
  ASSERT_TRUE(ChmodHere(dir_ / "ro", 0500));
  Result r = RunProgram(dir_, {"ro/game.bin", "1", "2"}, options);
  ASSERT_TRUE(ChmodHere(dir_ / "ro", 0700));
  EXPECT_EQ(r.output, kBanner + kErrorCreate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir_ / "ro/game.c10"), "old image");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ro"), fs::directory_iterator()), 2);
}

TEST_P(Conversion, ReadOnlyImageIsRefused) {
  WriteFile(dir_ / "game.bin", Program(20));
  WriteFile(dir_ / "game.c10", "old image");
  Options options;
  // Wine shows a file without write permission as read-only, even to root.
  std::string why = IsWindowsProgram() ? "" : RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << "root may write a read-only file, and " << why;
  ASSERT_TRUE(ChmodHere(dir_ / "game.c10", 0400));
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner + kErrorCreate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Mode(dir_ / "game.c10"), 0400u);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
}

TEST_P(Conversion, InputWithoutReadPermissionIsReported) {
  WriteFile(dir_ / "secret.bin", Program(20));
  Options options;
  std::string why = RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << "root may read a file without read permission, and " << why;
  ASSERT_TRUE(ChmodHere(dir_ / "secret.bin", 0));
  Result r = RunProgram(dir_, {"secret.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner + "error read secret.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Names(), std::set<std::string>{"secret.bin"});
}

TEST_P(Conversion, InputFolderThatMayBeSearchedButNotListedTakesItsImage) {
  // A folder with write and search permission but no read (wx): its files
  // can be named, read and made, though it cannot be listed.
  fs::create_directory(dir_ / "wx");
  WriteFile(dir_ / "wx/game.bin", Program(20));
  Options options;
  std::string why =
      IsWindowsProgram() ? "Windows has no such permission" : RunAsAnotherUser(&options);
  if (!why.empty()) GTEST_SKIP() << "root may list any folder, and " << why;
  ASSERT_TRUE(ChmodHere(dir_ / "wx", 0300));
  Result r = RunProgram(dir_, {"wx/game.bin", "1", "2"}, options);
  ASSERT_TRUE(ChmodHere(dir_ / "wx", 0700));
  EXPECT_EQ(r.output, kBanner) << r;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "wx/game.c10"), ReferenceImage(Program(20), "GAME    ", 1, 2));
}

TEST_P(Conversion, OutputNamingTheInputThroughALinkIsRefused) {
  const std::string program = Program(700);
  WriteFile(dir_ / "game.bin", program);
  fs::create_symlink("game.bin", dir_ / "game.c10");
  fs::create_directory(dir_ / "hard");
  WriteFile(dir_ / "hard/prog.bin", program);
  fs::create_hard_link(dir_ / "hard/prog.bin", dir_ / "hard/prog.c10");
  for (std::string input : {"game.bin", "hard/prog.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"});
    EXPECT_EQ(r.output, kBanner + kErrorCreate) << input;
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(ReadFile(dir_ / input), program) << input;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "game.c10"));
  EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10", "hard"}));
}

TEST_P(Conversion, LinkAtTheOutputNameIsReplacedNotFollowed) {
  // Whatever a link at the output name leads to, the image takes the name
  // itself: another image, a device, a folder that is not there, itself.
  WriteFile(dir_ / "other.c10", "another image");
  struct Case {
    std::string input, target;
  };
  const Case cases[] = {
      {"game.bin", "other.c10"},
      {"full.bin", "/dev/full"},
      {"gone.bin", "no/such/dir/x.c10"},
      {"loop.bin", "loop.c10"},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / c.input, Program(40));
    fs::path output = dir_ / (c.input.substr(0, c.input.size() - 4) + ".c10");
    fs::create_symlink(c.target, output);
    Result r = RunProgram(dir_, {c.input, "1", "2"});
    if (IsWindowsProgram() && (c.target == "/dev/full" || c.input == "loop.bin")) {
      // Wine renames over no name that leads to a device or round in a
      // loop (Windows has neither); the run fails before anything shows.
      EXPECT_EQ(r.output, kBanner + kErrorCreate) << c.input;
      EXPECT_EQ(r.status, 1) << c.input;
      EXPECT_EQ(fs::read_symlink(output), c.target) << c.input;
      continue;
    }
    EXPECT_EQ(r.output, kBanner) << c.input;
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_FALSE(fs::is_symlink(output)) << c.input;
    EXPECT_EQ(ReadFile(output).size(), ImageLength(40)) << c.input;
  }
  EXPECT_EQ(ReadFile(dir_ / "other.c10"), "another image");
  EXPECT_EQ(Names(),
            (std::set<std::string>{"other.c10", "game.bin", "game.c10", "full.bin", "full.c10",
                                   "gone.bin", "gone.c10", "loop.bin", "loop.c10"}));
}

TEST_P(Conversion, InputSeenThroughAnotherMountAtTheOutputNameIsRefused) {
  // An overlay shows its layers' files under its own device number, so a
  // same-file test by device and inode misses them. Seen both ways (a link
  // from the merged view into a layer at the output name, and an input
  // named through the merged view whose output name is the layer's own
  // file), the output name is the input, and it is refused.
  if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay takes root";
  for (const char* d : {"lower", "upper", "work", "merged"}) fs::create_directory(dir_ / d);
  const std::string program = Program(3000);
  WriteFile(dir_ / "upper/game.bin", program);
  WriteFile(dir_ / "lower/tape.c10", program);
  std::string options = "lowerdir=" + (dir_ / "lower").string() +
                        ",upperdir=" + (dir_ / "upper").string() +
                        ",workdir=" + (dir_ / "work").string();
  const fs::path merged = dir_ / "merged";
  if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
  }
  Mounted mounted(merged);
  fs::create_symlink(dir_ / "upper/game.bin", merged / "game.c10");
  fs::create_symlink(merged / "tape.c10", dir_ / "lower/tape");
  Result into_layer = RunProgram(merged, {"game.bin", "1", "2"});
  Result through_view = RunProgram(dir_ / "lower", {"tape", "1", "2"});
  mounted.Unmount();
  for (const Result& r : {into_layer, through_view}) {
    EXPECT_EQ(r.output, kBanner + kErrorCreate);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(ReadFile(dir_ / "upper/game.bin"), program);
  EXPECT_EQ(ReadFile(dir_ / "lower/tape.c10"), program);
  EXPECT_EQ(Names(), (std::set<std::string>{"lower", "upper", "work", "merged"}));
}

TEST_P(Conversion, FilesOfTwoFileSystemsAlikeInNumberAndTimesAreNotTheSameInput) {
  // Seen through an overlay, a file shows another device number: a file at
  // the image's name is the input when its inode number, size and times
  // are the input's, whatever the device. On two fresh file systems of
  // whole seconds the first files share an inode number, and times are
  // easily alike; their sizes still tell them apart.
  if (IsWindowsProgram()) GTEST_SKIP() << "Wine's drives are folders of the Linux side";
  if (Tool("mkfs.ext4").empty())
    VORCASK_SKIP_FOR_WANT_OF("mkfs.ext4 is not installed (Debian: e2fsprogs)");
  std::optional<Mounted> a, b;
  std::string why = MountWholeSecondExt4(aside_ / "a.img", dir_ / "a", &a);
  if (why.empty()) why = MountWholeSecondExt4(aside_ / "b.img", dir_ / "b", &b);
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path input = dir_ / "a/game.bin", other = dir_ / "b/other.c10";
  WriteFile(input, Program(600));
  WriteFile(other, "another file");
  // The same modification time, and a change time of the same second.
  struct stat in = {}, out = {};
  for (int attempt = 0; attempt < 3; ++attempt) {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    ASSERT_EQ(stat(input.c_str(), &in), 0);
    ASSERT_EQ(stat(other.c_str(), &out), 0);
    if (in.st_ctim.tv_sec == out.st_ctim.tv_sec) break;
  }
  if (in.st_ino != out.st_ino || in.st_ctim.tv_sec != out.st_ctim.tv_sec) {
    GTEST_SKIP() << "the two files did not come out alike: inodes " << in.st_ino << " and "
                 << out.st_ino;
  }
  ASSERT_NE(in.st_dev, out.st_dev);
  fs::create_symlink("../b/other.c10", dir_ / "a/game.c10");
  Result r = RunProgram(dir_ / "a", {"game.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner) << r;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "a/game.c10"), ReferenceImage(Program(600), "GAME    ", 1, 2));
  EXPECT_EQ(ReadFile(other), "another file");
}

TEST_P(Conversion, FifoAtTheOutputNameIsReplaced) {
  WriteFile(dir_ / "game.bin", Program(70000));
  ASSERT_EQ(mkfifo((dir_ / "game.c10").c_str(), 0600), 0);
  Result r = RunProgram(dir_, {"game.bin", "1", "2"});
  EXPECT_FALSE(r.timed_out);
  if (IsWindowsProgram()) {
    // Wine renames over no FIFO (Windows has none): the run fails, with
    // nothing left behind.
    EXPECT_EQ(r.output, kBanner + kErrorCreate);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fs::status(dir_ / "game.c10").type(), fs::file_type::fifo);
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"}));
    return;
  }
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  // Read only a file: opening the FIFO would wait for ever for a writer.
  ASSERT_TRUE(fs::is_regular_file(dir_ / "game.c10"));
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(70000), "GAME    ", 1, 2));
}

TEST_P(Conversion, FailedWriteLeavesTheOldImageAsItWas) {
  // A file-size limit fails the writes past 64 KiB, as a full disk would.
  WriteFile(dir_ / "game.bin", Program(200000));
  WriteFile(dir_ / "game.c10", "old image");
  WriteFile(dir_ / "tape.bin", Program(200000));
  WriteFile(dir_ / "target.c10", "the link's target");
  fs::create_symlink("target.c10", dir_ / "tape.c10");
  const std::set<std::string> before = Names();
  Options options;
  options.file_size_limit = 64 << 10;
  for (std::string input : {"game.bin", "tape.bin"}) {
    Result r = RunProgram(dir_, {input, "1", "2"}, options);
    EXPECT_EQ(r.output, kBanner + kErrorWrite) << input;
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(Names(), before) << input;
  }
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_TRUE(fs::is_symlink(dir_ / "tape.c10"));
  EXPECT_EQ(ReadFile(dir_ / "target.c10"), "the link's target");
  EXPECT_EQ(ReadFile(dir_ / "game.bin"), Program(200000));
}

TEST_P(Conversion, InputShorterThanItsSizeIsReportedNotPadded) {
  // sysfs files claim a size of a page and deliver a few bytes.
  const fs::path sysfs = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(sysfs.c_str(), &st) != 0 ||
      static_cast<std::size_t>(st.st_size) <= ReadFile(sysfs).size()) {
    GTEST_SKIP() << sysfs << " is missing or not larger than its contents";
  }
  fs::create_symlink(sysfs, dir_ / "short.bin");
  WriteFile(dir_ / "short.c10", "old image");
  Result r = RunProgram(dir_, {"short.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner + "error read short.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Names(), (std::set<std::string>{"short.bin", "short.c10"}));
  EXPECT_EQ(ReadFile(dir_ / "short.c10"), "old image");
}

TEST_P(Conversion, InputRewrittenDuringTheRunIsReported) {
  if (std::string why = CannotSeeTheTemporaryFile(); !why.empty()) GTEST_SKIP() << why;
  // Under Wine this test, a Linux process, is not bound by the share mode
  // that keeps Windows writers out.
  std::string why = NoRoomFor(dir_, ImageLength(256 << 20));
  if (!why.empty()) GTEST_SKIP() << why;
  MakeSparseFile(dir_ / "big.bin", 256 << 20);
  WriteFile(dir_ / "big.c10", "old image");
  Child child(dir_, {"big.bin", "1", "2"});
  ASSERT_NE(WaitForTemporaryFile(child, "big.c10"), "") << "the run ended too soon";
  // Held while the input changes: the run must see it when it goes on.
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  ASSERT_TRUE(child.Running());
  {
    std::fstream input(dir_ / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    input.seekp(100 << 20);
    input.put('x');
  }
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  Result r = child.Wait();
  EXPECT_EQ(r.output, kBanner + "error read big.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir_ / "big.c10"), "old image");
  EXPECT_EQ(Names(), (std::set<std::string>{"big.bin", "big.c10"}));
}

TEST_P(Conversion, SignalsRemoveTheTemporaryFileAndEndTheRunAsThemselves) {
  if (std::string why = CannotSeeTheTemporaryFile(); !why.empty()) GTEST_SKIP() << why;
  if (IsWindowsProgram()) GTEST_SKIP() << "POSIX signals; the Wine stage sends Ctrl-C";
  // A sparse input that would take minutes; the file-size limit of every
  // run ends it early if the signal is lost.
  MakeSparseFile(dir_ / "huge.bin", std::uint64_t{64} << 30);
  WriteFile(dir_ / "huge.c10", "old image");
  ASSERT_TRUE(ChmodHere(dir_ / "huge.c10", 0600));
  const int signals[] = {SIGTERM, SIGINT,  SIGHUP,       SIGQUIT,  SIGUSR1, SIGALRM,
                         SIGPWR,  SIGABRT, SIGRTMIN + 1, SIGRTMAX, SIGIO,   SIGKILL};
  for (int signal_number : signals) {
    const std::string what = strsignal(signal_number);
    Child child(dir_, {"huge.bin", "0", "0"});
    std::string temporary = WaitForTemporaryFile(child, "huge.c10");
    ASSERT_NE(temporary, "") << what;
    const bool named = temporary[0] != '/';
    ASSERT_EQ(named, Named() || kPlainPosix) << temporary;
    if (named) {
      EXPECT_EQ(temporary.size(), 14u) << temporary;
      // A private image is private from the start: nobody else may open it.
      EXPECT_EQ(Mode(dir_ / temporary) & 077, 0u) << temporary;
    }
    ASSERT_TRUE(child.Running());
    ASSERT_EQ(kill(child.pid(), signal_number), 0);
    Result r = child.Wait();
    EXPECT_EQ(r.signal, signal_number) << what;
    EXPECT_EQ(ReadFile(dir_ / "huge.c10"), "old image") << what;
    // Killed outright, the program cannot remove a named file; an unnamed
    // one is gone with it. The image is whole either way.
    if (signal_number == SIGKILL && named) fs::remove(dir_ / temporary);
    EXPECT_EQ(Names(), (std::set<std::string>{"huge.bin", "huge.c10"})) << what;
  }
}

TEST_P(Conversion, SignalsThatEndNothingLetTheRunFinish) {
  if (std::string why = CannotSeeTheTemporaryFile(); !why.empty()) GTEST_SKIP() << why;
  if (IsWindowsProgram()) GTEST_SKIP() << "POSIX signals";
  // Ignored when the program started (nohup, a background job), a signal
  // stays ignored; one whose default is to be ignored ends nothing either.
  const std::uint64_t size = 256 << 20;
  std::string why = NoRoomFor(dir_, ImageLength(size));
  if (!why.empty()) GTEST_SKIP() << why;
  MakeSparseFile(dir_ / "big.bin", size);
  struct Case {
    int signal_number;
    bool ignored_at_start;
  };
  for (const Case& c : {Case{SIGHUP, true}, Case{SIGTERM, true}, Case{SIGCHLD, false},
                        Case{SIGWINCH, false}, Case{SIGURG, false}}) {
    const std::string what = strsignal(c.signal_number);
    Options options;
    options.ignored_signal = c.ignored_at_start ? c.signal_number : 0;
    Child child(dir_, {"big.bin", "0", "0"}, options);
    ASSERT_NE(WaitForTemporaryFile(child, "big.c10"), "") << what << ": the run ended too soon";
    ASSERT_EQ(kill(child.pid(), c.signal_number), 0);
    Result r = child.Wait();
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(fs::file_size(dir_ / "big.c10"), ImageLength(size)) << what;
    EXPECT_EQ(Names(), (std::set<std::string>{"big.bin", "big.c10"})) << what;
  }
}

TEST_P(Conversion, StandardOutputWithoutAReaderDoesNotStopTheConversion) {
  WriteFile(dir_ / "game.bin", Program(600));
  Options options;
  options.reader_gone = true;
  Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(600), "GAME    ", 1, 2));
}

// The image's name for an input named NAME.bin.
std::string Image(const std::string& input) {
  return input.substr(0, input.size() - 4) + ".c10";
}

TEST_P(Conversion, NewImageFollowsTheUmaskAndAReplacedOneKeepsItsMode) {
  if (IsWindowsProgram()) GTEST_SKIP() << "Windows keeps attributes, not modes";
  struct Case {
    std::string input;
    mode_t old_mode;  // 0: no old image
    mode_t mode;
  };
  // 0200: an image this user may write but not read is still replaced;
  // as root, who may read anything, that case runs as another user. The
  // set-user-ID and set-group-ID bits of an old image are not passed on:
  // they would make a file that was data into a program run as its owner.
  // (Only root's writes keep those bits, so that case runs as root.) A
  // link to a device at the name gives way to a new file, with a new
  // file's mode, not the device's.
  const Case cases[] = {{"new.bin", 0, 0640},
                        {"kept.bin", 0604, 0604},
                        {"wonly.bin", 0200, 0200},
                        {"setid.bin", 06755, 0755},
                        {"device.bin", 0, 0640}};
  for (const Case& c : cases) {
    WriteFile(dir_ / c.input, Program(30));
    if (c.old_mode != 0) WriteFile(dir_ / Image(c.input), "old image");
    if (c.input == "device.bin") fs::create_symlink("/dev/null", dir_ / Image(c.input));
  }
  Options as_root;
  as_root.umask = 027;
  Options unprivileged = as_root;
  const std::string why = RunAsAnotherUser(&unprivileged);
  for (const Case& c : cases) {
    const fs::path output = dir_ / Image(c.input);
    const bool write_only = c.old_mode == 0200;
    if (write_only && !why.empty()) {
      std::cout << "not tried: " << c.input << ", since root may read anything and " << why << "\n";
      continue;
    }
    if (write_only && !NoProcForWriteOnlyImages().empty()) {
      std::cout << "not tried: " << c.input << ": " << NoProcForWriteOnlyImages() << "\n";
      continue;
    }
    const Options& options = write_only ? unprivileged : as_root;
    if (c.old_mode != 0) {
      ASSERT_TRUE(ChmodHere(output, c.old_mode));
      ASSERT_EQ(Mode(output), c.old_mode);
    }
    Result r = RunProgram(dir_, {c.input, "1", "2"}, options);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(Mode(output), c.mode) << c.input;
    // Only the new image, never what a link left at the name leads to.
    EXPECT_TRUE(ChmodHere(output, 0600)) << c.input << ": not replaced";
    EXPECT_EQ(ReadFile(output).size(), ImageLength(30)) << c.input;
  }
}

TEST_P(Conversion, MemoryThatCannotBeHadTouchesNothing) {
  if (IsWindowsProgram() || HasRunner()) GTEST_SKIP() << "limits memory of the program alone";
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves more memory than any limit here";
  // From a limit too small to start the program at all, up to one that
  // lets the conversion through, every run either writes the whole image
  // or shows "error create .c10" with the old image as it was.
  MakeSparseFile(dir_ / "game.bin", 4 << 20);
  int refusals = 0;
  bool converted = false;
  for (rlim_t limit = 256 << 10; limit <= (rlim_t{256} << 20) && !converted; limit += 64 << 10) {
    WriteFile(dir_ / "game.c10", "old image");
    Options options;
    options.address_space_limit = limit;
    Result r = RunProgram(dir_, {"game.bin", "1", "2"}, options);
    converted = r.status == 0;
    if (converted) {
      EXPECT_EQ(fs::file_size(dir_ / "game.c10"), ImageLength(4 << 20)) << limit;
    } else {
      EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image") << limit;
      if (r.output == kBanner + kErrorCreate && r.status == 1) {
        ++refusals;
        EXPECT_EQ(r.error.rfind("vorcask: error: ", 0), 0u) << limit << ": no reason: " << r;
      }
    }
    EXPECT_EQ(Names(), (std::set<std::string>{"game.bin", "game.c10"})) << limit;
  }
  EXPECT_TRUE(converted);
  EXPECT_GT(refusals, 0) << "no limit let the program start but not convert";
}

TEST_P(Conversion, ImageStaysInTheDirectoryTheRunBeganIn) {
  if (std::string why = CannotSeeTheTemporaryFile(); !why.empty()) GTEST_SKIP() << why;
  if (IsWindowsProgram()) GTEST_SKIP() << "holds the run with SIGSTOP";
  // The path to the image changes under the run: a link is pointed
  // elsewhere. The image goes beside the input that was read, and nothing
  // is left in either directory.
  for (const char* d : {"one", "two"}) fs::create_directory(dir_ / d);
  MakeSparseFile(dir_ / "one/big.bin", 64 << 20);
  MakeSparseFile(dir_ / "two/big.bin", 64 << 20);
  fs::create_directory_symlink("one", dir_ / "now");
  Child child(dir_, {"now/big.bin", "0", "0"});
  ASSERT_NE(WaitForTemporaryFile(child, "big.c10", dir_ / "one"), "") << "the run ended too soon";
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  fs::remove(dir_ / "now");
  fs::create_directory_symlink("two", dir_ / "now");
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  Result r = child.Wait();
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fs::file_size(dir_ / "one/big.c10"), ImageLength(64 << 20));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "one"), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "two"), fs::directory_iterator()), 1);
}

TEST_P(Conversion, PathNearTheLongestASystemCallTakesStillConverts) {
  if (IsWindowsProgram()) GTEST_SKIP() << "Windows paths end at 260 characters by default";
  // The temporary file's path is longer than the image's; it is named
  // relative to its directory, so a path that fits fits for both.
  const std::string level(250, 'd');
  std::string directory;
  while (directory.size() + level.size() + 1 + 14 <= 4090) directory += level + "/";
  fs::create_directories(dir_ / directory);
  std::string stem(4090 - directory.size() - 4, 'n');
  const std::string input = directory + stem + ".bin";
  ASSERT_EQ(input.size(), 4090u);
  // Only a path relative to the test's folder is short enough.
  fs::path here = fs::current_path();
  fs::current_path(dir_);
  WriteFile(input, Program(30));
  Result r = RunProgram(dir_, {input, "1", "2"});
  std::string image = ReadFile(directory + stem + ".c10");
  fs::current_path(here);
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(image, ReferenceImage(Program(30), "NNNNNNNN", 1, 2));
}

TEST_P(Conversion, LongFileNameStillConverts) {
  // The temporary name is longer than the image's; it is cut to fit.
  const std::string stem(250, 'n');
  WriteFile(dir_ / (stem + ".bin"), Program(30));
  Result r = RunProgram(dir_, {stem + ".bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / (stem + ".c10")), ReferenceImage(Program(30), "NNNNNNNN", 1, 2));
  EXPECT_EQ(Names(), (std::set<std::string>{stem + ".bin", stem + ".c10"}));
}

// Whether the program at `path` starts without a loader or libraries: an
// ELF file without a PT_INTERP header.
bool IsStaticProgram(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header;
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr entry;
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry)) return false;
    if (entry.p_type == PT_INTERP) return false;
  }
  return true;
}

TEST_P(Conversion, InputAtTheRootOfTheFileSystemConverts) {
  // In a container or a chroot, an input may lie at the root: the image
  // goes beside it, in "/".
  if (IsWindowsProgram() || HasRunner()) GTEST_SKIP() << "a chroot holds the program alone";
  if (geteuid() != 0) GTEST_SKIP() << "chroot takes root";
  if (!IsStaticProgram(ProgramPath())) {
    GTEST_SKIP() << "the program is linked dynamically: a chroot would need its libraries";
  }
  // Run from another folder, so that the root is reached by its name.
  fs::copy_file(ProgramPath(), dir_ / "vorcask");
  fs::create_directory(dir_ / "elsewhere");
  WriteFile(dir_ / "game.bin", Program(600));
  Options options;
  options.root = dir_;
  options.program = "/vorcask";
  Result r = RunProgram("/elsewhere", {"/game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(600), "GAME    ", 1, 2));
  EXPECT_EQ(Names(), (std::set<std::string>{"vorcask", "elsewhere", "game.bin", "game.c10"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_P(Conversion, RootWithoutProcStillReplacesALinkAndMakesAnUnnamedFile) {
  if (std::string why = CannotSeeTheTemporaryFile(); !why.empty()) GTEST_SKIP() << why;
  // A bare chroot has no /proc: an old image held without being opened is
  // read through a descriptor after all, and an unnamed file is linked by
  // its descriptor, which the kernel allows root.
  if (IsWindowsProgram() || HasRunner()) GTEST_SKIP() << "a chroot holds the program alone";
  if (geteuid() != 0) GTEST_SKIP() << "chroot takes root";
  if (!IsStaticProgram(ProgramPath())) {
    GTEST_SKIP() << "the program is linked dynamically: a chroot would need its libraries";
  }
  fs::copy_file(ProgramPath(), dir_ / "vorcask");
  Options options;
  options.root = dir_;
  options.program = "/vorcask";
  // A link at the name is replaced, and what it leads to stays.
  WriteFile(dir_ / "game.bin", Program(600));
  WriteFile(dir_ / "other.c10", "another image");
  fs::create_symlink("other.c10", dir_ / "game.c10");
  Result r = RunProgram("/", {"game.bin", "1", "2"}, options);
  EXPECT_EQ(r.output, kBanner) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(Program(600), "GAME    ", 1, 2));
  EXPECT_EQ(ReadFile(dir_ / "other.c10"), "another image");
  // The run's temporary file is unnamed: this test sees it through its own
  // /proc, and SIGKILL leaves nothing.
  if (Named()) return;
  MakeSparseFile(dir_ / "huge.bin", std::uint64_t{64} << 30);
  WriteFile(dir_ / "huge.c10", "old image");
  Child child("/", {"huge.bin", "0", "0"}, options);
  std::string temporary = WaitForTemporaryFile(child, "huge.c10");
  ASSERT_NE(temporary, "") << "the run ended too soon";
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  child.Wait();
  EXPECT_EQ(temporary[0], '/') << "a named temporary file: " << temporary;
  if (temporary[0] != '/') fs::remove(dir_ / temporary);
  EXPECT_EQ(ReadFile(dir_ / "huge.c10"), "old image");
  EXPECT_EQ(Names(), (std::set<std::string>{"vorcask", "game.bin", "game.c10", "other.c10",
                                            "huge.bin", "huge.c10"}));
}

TEST_P(Conversion, InputAtTheTopOfAMountedFileSystemConverts) {
  // A USB stick, a loop or network mount: the folder is a mount's root.
  if (IsWindowsProgram()) GTEST_SKIP() << "Wine's drives are folders of the Linux side";
  const fs::path top = dir_ / "top";
  std::optional<Mounted> mounted;
  if (std::string why = MountTmpfs(top, "8m", &mounted); !why.empty()) GTEST_SKIP() << why;
  WriteFile(top / "game.bin", Program(600));
  WriteFile(top / "game.c10", "old image");
  Result r = RunProgram(top, {"game.bin", "1", "2"});
  std::string image = ReadFile(top / "game.c10");
  std::error_code error;
  std::ptrdiff_t names = std::distance(fs::directory_iterator(top, error), {});
  mounted->Unmount();
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(image, ReferenceImage(Program(600), "GAME    ", 1, 2));
  EXPECT_EQ(names, 2);
}

TEST_P(Conversion, InputsOf4GiBAndMoreAreWrittenWhole) {
  if (HasRunner()) GTEST_SKIP() << "4 GiB is too slow under a runner";
  // A sparse input reads as zeros and takes no room.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 2;
  std::string why = NoRoomFor(dir_, ImageLength(size));
  if (!why.empty()) GTEST_SKIP() << why;
  MakeSparseFile(dir_ / "huge.bin", size);
  Options options;
  options.file_size_limit = ImageLength(size);
  Result r = RunProgram(dir_, {"huge.bin", "$4000", "$4000"}, options);
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  // 2^32 + 2 bytes: 16843009 full blocks and a last block of 3 bytes.
  ASSERT_EQ(fs::file_size(dir_ / "huge.c10"), ImageLength(size));
  std::ifstream image(dir_ / "huge.c10", std::ios::binary);
  image.seekg(-15, std::ios::end);
  std::string tail(15, '\0');
  image.read(tail.data(), 15);
  EXPECT_EQ(tail, std::string("\x55\x3C\x01\x03\0\0\0\x04\x55\x55\x3C\xFF\x00\xFF\x55", 15));
}

TEST_P(Conversion, UnicodeNameGivesTheImageBesideIt) {
  const std::string name = "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0";  // Cyrillic "igra"
  WriteFile(dir_ / (name + ".bin"), Program(30));
  Result r = RunProgram(dir_, {name + ".bin", "$4000", "$4000"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / (name + ".c10")),
            ReferenceImage(Program(30), "????    ", 0x4000, 0x4000));
}

TEST_P(Conversion, NameThatIsNotUtf8IsUsedAsDelivered) {
  if (IsWindowsProgram()) GTEST_SKIP() << "a Windows program sees only names that are Unicode";
  const std::string name = "\xff\xfe game";
  WriteFile(dir_ / (name + ".bin"), Program(30));
  Result r = RunProgram(dir_, {name + ".bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / (name + ".c10")), ReferenceImage(Program(30), "?? GAME ", 1, 2));
  EXPECT_EQ(RunProgram(dir_, {"\xff.bin", "1", "2"}).output, kBanner + "error read \xff.bin");
}

VORCASK_ON_BOTH_TEMPORARY_FILES(Conversion);

}  // namespace
