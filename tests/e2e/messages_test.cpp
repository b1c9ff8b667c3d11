// SPDX-License-Identifier: MIT
// What the program says on standard error, end to end: the warnings, and
// the line that says why a run failed; and what --help answers. A warning
// is one line on standard error and changes nothing else: not the image,
// not the standard output, not the exit status. A run that has nothing to
// warn of writes nothing there at all.
//
// VORCASK_PROGRAM names another program to test (vorcask.exe, say), and
// VORCASK_RUNNER a command to start it with (wine).
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/landlock.h"
#include "support/reference_image.h"

namespace {

namespace fs = std::filesystem;
using namespace vorcask::e2e;
using vorcask::testing::ReferenceImage;

const std::string kWarning = "vorcask: warning: ";
const std::string kError = "vorcask: error: ";
const std::string kErrorRead = "error read ";

// A Windows build, run under Wine, ends its lines as Windows does.
std::string LineEnd() {
  return IsWindowsProgram() ? "\r\n" : "\n";
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + LineEnd();
  return text;
}

std::string Raw(std::size_t size) {
  return Program(size);
}

std::string Word(unsigned value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A disk binary's segment, and its closing record.
std::string Segment(const std::string& data, unsigned load) {
  return '\x00' + Word(static_cast<unsigned>(data.size())) + Word(load) + data;
}
std::string Closing(unsigned exec) {
  return "\xFF" + Word(0) + Word(exec);
}

std::string DiskBinaryLine(const std::string& path, const std::string& count,
                           const std::string& exec) {
  return kWarning + "\"" + path + "\" is a disk binary (" + count + ", exec " + exec +
         "): its headers go onto the tape as data; assemble to a raw binary instead";
}

std::string AddressLine(const std::string& role, const std::string& argument,
                        const std::string& read_as, const std::string& advice) {
  return kWarning + role + " \"" + argument + "\" reads as " + read_as + "; " + advice;
}

std::string PastTopLine(const std::string& path, const std::string& bytes, const std::string& load,
                        const std::string& past) {
  return kWarning + "\"" + path + "\" does not fit below $10000: its " + bytes +
         " bytes, loaded at " + load + ", run " + past + " past $FFFF";
}

std::string ReasonLine(const std::string& step, const std::string& path,
                       const std::string& reason) {
  return kError + "cannot " + step + " \"" + path + "\": " + reason;
}

class Warnings : public Conversion {};
VORCASK_ON_BOTH_TEMPORARY_FILES(Warnings);

TEST_P(Warnings, OnStandardErrorOnlyAndTheImageIsTheRawRulesAlways) {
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
  // What the shells do to a $: a POSIX shell leaves C00 of an unquoted
  // $4C00; cmd passes $ on, and PowerShell needs it quoted.
  const std::string omitted = IsWindowsProgram()
                                  ? hex + "$4C00: in cmd as it is, in PowerShell quoted: '$4C00'"
                                  : hex + "$4C00, and in a shell quoted: '$4C00'";
  const std::string shortened =
      IsWindowsProgram()
          ? hex + "$C00: in cmd as it is, in PowerShell quoted: '$C00'"
          : "a shell takes an unquoted $ and the digit after it for a parameter ($4C00 reaches "
            "vorcask as C00): quote the whole address, as in '$4C00', and check it";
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
       {AddressLine("start address", "4C00", "$0004", omitted)}},
      {"what a shell leaves of $4C00",
       Raw(10),
       "C00",
       "C00",
       0,
       0,
       {AddressLine("start address", "C00", "$0000", shortened),
        AddressLine("exec address", "C00", "$0000", shortened)}},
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
      {"the top byte of memory", Raw(8), "$FFF8", "$FFF8", 0xFFF8, 0xFFF8, {}},
      {"one byte past the top",
       Raw(9),
       "$FFF8",
       "$FFF8",
       0xFFF8,
       0xFFF8,
       {PastTopLine("game.bin", "9", "$FFF8", "1 byte")}},
      {"18 bytes at $FFF8",
       Raw(18),
       "$FFF8",
       "$FFF8",
       0xFFF8,
       0xFFF8,
       {PastTopLine("game.bin", "18", "$FFF8", "10 bytes")}},
      {"70,000 bytes at $4C00",
       Raw(70000),
       "$4C00",
       "$4C00",
       0x4C00,
       0x4C00,
       {PastTopLine("game.bin", "70000", "$4C00", "23920 bytes")}},
      {"both addresses, a disk binary, and past the top",
       one,
       "0xFFF0",
       "65536",
       0,
       0,
       {AddressLine("start address", "0xFFF0", "$0000", hex + "$FFF0"),
        AddressLine("exec address", "65536", "$0000", wide),
        DiskBinaryLine("game.bin", "1 segment", "$4C00")}},
      {"a disk binary past the top",
       one,
       "$FFF0",
       "$FFF0",
       0xFFF0,
       0xFFF0,
       {PastTopLine("game.bin", "28", "$FFF0", "12 bytes"),
        DiskBinaryLine("game.bin", "1 segment", "$4C00")}},
      {"$ and %", Raw(10), "$4000", "%1010", 0x4000, 10, {}},
      {"decimal and a sign", Raw(10), "16384", "-1", 16384, 0xFFFF, {}},
      {"a plus and the top", Raw(10), "+$10", "65535", 16, 0xFFFF, {}},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "game.bin", c.input);
    Result r = RunProgram(dir_, {"game.bin", c.load_argument, c.exec_argument});
    EXPECT_EQ(r.error, Lines(c.warnings)) << c.what;
    EXPECT_EQ(r.output, kBanner) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), ReferenceImage(c.input, "GAME    ", c.load, c.exec))
        << c.what;
    EXPECT_EQ(ReadFile(dir_ / "game.bin"), c.input) << c.what;
  }
}

TEST_P(Warnings, AFailedRunWarnsOfItsAddressesButNotOfAnImageItDidNotWrite) {
  // Written, the image would be a disk binary that runs past $FFFF.
  WriteFile(dir_ / "game.bin", Segment(Raw(18), 0x4C00) + Closing(0x4C00));
  fs::create_directory(dir_ / "game.c10");  // the image cannot be made
  Result r = RunProgram(dir_, {"game.bin", "$FFF8", "0x4C00"});
  EXPECT_EQ(r.output, kBanner + kErrorCreate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error,
            Lines({AddressLine("exec address", "0x4C00", "$0000", "hexadecimal is written $4C00"),
                   ReasonLine("create", "game.c10", "it is a folder")}));
}

// A case of the tables below: what makes the run fail, and what it says.
struct Failing {
  const char* what;
  /// Prepares the directory, and `options`; returns why the case cannot
  /// run here, or "".
  std::function<std::string(Options*)> prepare;
  std::vector<std::string> arguments;
  std::string message;  ///< on standard output, after the banner
  std::string reason;   ///< the line on standard error, without its end
  /// Why the case does not run against a Windows build, or nullptr.
  const char* not_on_windows = nullptr;
  /// The reason is the system's own words for an error number (strerror),
  /// which another C library words otherwise: against a program built
  /// apart from this test (VORCASK_PROGRAM), any one line after the same
  /// beginning will do.
  bool systems_words = false;
};

// Whether the program under test is this build's own, linked against this
// test's C library.
bool OwnBuild() {
  return Environment("VORCASK_PROGRAM", "").empty() && !HasRunner();
}

class Reasons : public Conversion {
 protected:
  // Runs each case; the names in the directory are what the case made.
  void Check(const std::vector<Failing>& cases) {
    std::vector<std::string> skipped;
    for (const Failing& c : cases) {
      Options options;
      std::string why = IsWindowsProgram() && c.not_on_windows ? c.not_on_windows : "";
      if (why.empty()) why = c.prepare(&options);
      if (!why.empty()) {
        skipped.push_back(std::string(c.what) + ": " + why);
        continue;
      }
      const std::set<std::string> before = Names();
      Result r = RunProgram(dir_, c.arguments, options);
      EXPECT_EQ(r.output, kBanner + c.message) << c.what;
      if (c.systems_words && !OwnBuild()) {
        const std::string start = c.reason.substr(0, c.reason.find("\": ") + 3);
        EXPECT_EQ(r.error.rfind(start, 0), 0u) << c.what << ": " << r;
        EXPECT_GT(r.error.size(), start.size() + LineEnd().size()) << c.what << ": no words";
        EXPECT_EQ(r.error.find('\n'), r.error.size() - 1) << c.what << ": more than a line";
      } else {
        EXPECT_EQ(r.error, c.reason + LineEnd()) << c.what;
      }
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(Names(), before) << c.what;
    }
    if (skipped.size() == cases.size()) {
      GTEST_SKIP() << "every case: " << ::testing::PrintToString(skipped);
    }
    for (const std::string& s : skipped) std::cout << "skipped " << s << "\n";
  }
};

VORCASK_ON_BOTH_TEMPORARY_FILES(Reasons);

TEST_P(Reasons, SayWhatTheSystemAnswered) {
  const std::string not_a_file = "it is not an ordinary file (a FIFO, a socket or a device)";
  const std::vector<Failing> cases = {
      {"no such file",
       [](Options*) { return ""; },
       {"missing.bin", "1", "2"},
       kErrorRead + "missing.bin",
       ReasonLine("read", "missing.bin", "there is no such file or folder")},
      {"no such folder",
       [](Options*) { return ""; },
       {"nodir/x.bin", "1", "2"},
       kErrorRead + "nodir/x.bin",
       ReasonLine("read", "nodir/x.bin", "there is no such file or folder")},
      {"a folder",
       [&](Options*) {
         fs::create_directory(dir_ / "folder.bin");
         return "";
       },
       {"folder.bin", "1", "2"},
       kErrorRead + "folder.bin",
       ReasonLine("read", "folder.bin", "it is a folder")},
      // A path that ends in a separator names a folder or nothing.
      {"a folder's path",
       [&](Options*) {
         fs::create_directory(dir_ / "folder");
         return "";
       },
       {"folder/", "1", "2"},
       kErrorRead + "folder/",
       ReasonLine("read", "folder/", "it is a folder")},
      {"a file's name as a folder's",
       [&](Options*) {
         WriteFile(dir_ / "file.bin", Raw(20));
         return "";
       },
       {"file.bin/", "1", "2"},
       kErrorRead + "file.bin/",
       ReasonLine("read", "file.bin/", "there is no such file or folder")},
      {"an empty path",
       [](Options*) { return ""; },
       {"", "1", "2"},
       kErrorRead,
       ReasonLine("read", "", "there is no such file or folder")},
      {"a FIFO",
       [&](Options*) {
         return mkfifo((dir_ / "fifo.bin").c_str(), 0600) == 0 ? "" : std::strerror(errno);
       },
       {"fifo.bin", "1", "2"},
       kErrorRead + "fifo.bin",
       ReasonLine("read", "fifo.bin", not_a_file)},
      {"a device",
       [&](Options*) {
         fs::create_symlink("/dev/zero", dir_ / "zero.bin");
         return "";
       },
       {"zero.bin", "1", "2"},
       kErrorRead + "zero.bin",
       ReasonLine("read", "zero.bin", not_a_file)},
      {"a folder at the image's name",
       [&](Options*) {
         WriteFile(dir_ / "game.bin", Raw(20));
         fs::create_directory(dir_ / "game.c10");
         return "";
       },
       {"game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "game.c10", "it is a folder")},
      {"the input at the image's name",
       [&](Options*) {
         WriteFile(dir_ / "self.bin", Raw(20));
         fs::create_hard_link(dir_ / "self.bin", dir_ / "self.c10");
         return "";
       },
       {"self.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "self.c10", "it is the input itself")},
      // An answer the program has no words of its own for: the system's.
      {"a loop of links on the way",
       [&](Options*) {
         fs::create_directory_symlink("loop", dir_ / "loop");
         return "";
       },
       {"loop/x.bin", "1", "2"},
       kErrorRead + "loop/x.bin",
       ReasonLine("read", "loop/x.bin", std::strerror(ELOOP)),
       "Windows has its own words for it",
       true},
      // The line stays one line: a control character is written escaped.
      {"a name with a line end in it",
       [](Options*) { return ""; },
       {"new\nline.bin", "1", "2"},
       kErrorRead + "new\nline.bin",
       ReasonLine("read", "new\\x0Aline.bin", "there is no such file or folder")},
      {"a file-size limit",
       [&](Options* options) {
         WriteFile(dir_ / "big.bin", Raw(5000));
         options->file_size_limit = 4096;
         return "";
       },
       {"big.bin", "1", "2"},
       kErrorWrite,
       ReasonLine("write", "big.c10", "it would pass the file-size limit"),
       "a Windows process has no file-size limit, and Wine reports the host's EFBIG as a general "
       "failure"},
  };
  Check(cases);
}

// Root may read and write anything: as root, these cases run the program
// as the user nobody, who owns the files but lacks the permission.
TEST_P(Reasons, SayWhatThisUserMayNotDo) {
  auto as_another_user = [&](Options* options) {
    std::string why = RunAsAnotherUser(options);
    return why.empty() ? why : "root may read and write anything, and " + why;
  };
  const std::vector<Failing> cases = {
      {"an input this user may not read",
       [&](Options* options) {
         WriteFile(dir_ / "secret.bin", Raw(20));
         std::string why = as_another_user(options);
         return why.empty() && !ChmodHere(dir_ / "secret.bin", 0200) ? "cannot chmod" : why;
       },
       {"secret.bin", "1", "2"},
       kErrorRead + "secret.bin",
       ReasonLine("read", "secret.bin", "this user may not read it")},
      {"a folder this user may not write",
       [&](Options* options) {
         fs::create_directory(dir_ / "ro");
         WriteFile(dir_ / "ro/game.bin", Raw(20));
         std::string why = as_another_user(options);
         return why.empty() && !ChmodHere(dir_ / "ro", 0500) ? "cannot chmod" : why;
       },
       {"ro/game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "ro/game.c10", "this user may not make files in its folder")},
      // What no rename would replace unwritten: a FIFO, a device.
      {"a FIFO this user may not write",
       [&](Options* options) {
         fs::create_directory(dir_ / "fifo");
         WriteFile(dir_ / "fifo/game.bin", Raw(20));
         if (mkfifo((dir_ / "fifo/game.c10").c_str(), 0444) != 0) return std::string("mkfifo");
         return as_another_user(options);
       },
       {"fifo/game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "fifo/game.c10", "this user may not replace it"),
       "Windows has no FIFOs"},
      {"a link to a device this user may not write",
       [&](Options* options) {
         fs::create_directory(dir_ / "device");
         WriteFile(dir_ / "device/game.bin", Raw(20));
         // /dev/null's numbers, root's alone, where the test keeps its own.
         const fs::path device = aside_ / "device";
         if (geteuid() != 0) return std::string("making a device takes root");
         if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
             !ChmodHere(aside_, 0711)) {
           return std::string("cannot make a device here: ") + std::strerror(errno);
         }
         fs::create_symlink(device, dir_ / "device/game.c10");
         return as_another_user(options);
       },
       {"device/game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "device/game.c10", "this user may not replace it"),
       "Wine renames over no device"},
      {"an image this user may not write",
       [&](Options* options) {
         WriteFile(dir_ / "game.bin", Raw(20));
         WriteFile(dir_ / "game.c10", "old image");
         // Wine shows a file without write permission as read-only, even
         // to root.
         std::string why = IsWindowsProgram() ? "" : as_another_user(options);
         return why.empty() && !ChmodHere(dir_ / "game.c10", 0444) ? "cannot chmod" : why;
       },
       {"game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "game.c10",
                  IsWindowsProgram() ? "it is read-only" : "this user may not replace it")},
  };
  Check(cases);
  ChmodHere(dir_ / "ro", 0700);
}

// What a sandbox, a limit or a file system refuses, each in its own words.
TEST_P(Reasons, SayWhatARefusalOfTheSystemsWas) {
  std::optional<Mounted> read_only;
  const std::vector<Failing> cases = {
      // Landlock handling the writing of files: one can be made, but not
      // opened to be written; nothing is left of it.
      {"a sandbox that lets no file be written",
       [&](Options* options) {
         WriteFile(dir_ / "game.bin", Raw(20));
         options->forbidden = LANDLOCK_ACCESS_FS_WRITE_FILE;
         return std::string(NoLandlock());
       },
       {"game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "game.c10", "this user may not make files in its folder"),
       "Landlock acts on the Linux side only"},
      {"too many files open to read the old image",
       [&](Options* options) {
         WriteFile(dir_ / "game.bin", Raw(20));
         WriteFile(dir_ / "game.c10", "old image");
         options->open_files_limit = 5;
         return "";
       },
       {"game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "game.c10", std::strerror(EMFILE)),
       "Wine needs more files than that to start",
       true},
      // A link at the image's name that leads into a read-only file system.
      {"an old image on a read-only file system",
       [&](Options*) {
         std::string why = MountTmpfs(dir_ / "ro", "64k", &read_only);
         if (!why.empty()) return why;
         WriteFile(dir_ / "ro/old.c10", "old image");
         if (mount(nullptr, (dir_ / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           return std::string("cannot make the tmpfs read-only: ") + std::strerror(errno);
         }
         WriteFile(dir_ / "game.bin", Raw(20));
         fs::remove(dir_ / "game.c10");
         fs::create_symlink("ro/old.c10", dir_ / "game.c10");
         return std::string();
       },
       {"game.bin", "1", "2"},
       kErrorCreate,
       ReasonLine("create", "game.c10", "the file system is read-only"),
       "Wine's drives are folders of the Linux side"},
  };
  Check(cases);
}

TEST_P(Reasons, SayTheDiskIsFull) {
  const fs::path small = dir_ / "small";
  // 16 pages: room for the input's 10, not for the image's 11 as well.
  std::optional<Mounted> mounted;
  if (std::string why = MountTmpfs(small, "64k", &mounted); !why.empty()) GTEST_SKIP() << why;
  WriteFile(small / "game.bin", Raw(40960));
  Result r = RunProgram(dir_, {"small/game.bin", "1", "2"});
  EXPECT_EQ(r.output, kBanner + kErrorWrite);
  EXPECT_EQ(r.error, Lines({ReasonLine("write", "small/game.c10", "the disk is full")}));
  EXPECT_EQ(r.status, 1);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(small)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"game.bin"});
}

// The runs that make no image, which need not run on both ways.
class Messages : public Conversion {};

TEST_F(Messages, AReasonIsALineOfItsOwnWhereBothStreamsMeet) {
  // The message on standard output has no line ending: the reason comes
  // before it, so that it starts a line of its own in a terminal or a log.
  Options merged;
  merged.prefix = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  Result r = RunProgram(dir_, {"missing.bin", "1", "2"}, merged);
  EXPECT_EQ(r.output,
            kBanner +
                Lines({ReasonLine("read", "missing.bin", "there is no such file or folder")}) +
                kErrorRead + "missing.bin");
  EXPECT_EQ(r.status, 1);
}

// Where the program waits, by the kernel's name for it ("pipe_write").
std::string WaitingIn(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where;
}

TEST_F(Messages, ALineWrittenInPartsToASlowReaderArrivesWhole) {
  // A name of 100,000 bytes, too long for the system: its reason on
  // standard error, and its message on standard output, are each longer
  // than a pipe holds. With no one reading, the program waits in its write;
  // stopped there and let go on, the write comes back with what it wrote
  // so far, and the program must write the rest, and no byte twice.
  if (IsWindowsProgram() || HasRunner()) GTEST_SKIP() << "stops the program alone";
  if (WaitingIn(getpid()).empty()) GTEST_SKIP() << "the kernel does not say where a process waits";
  const std::string path = std::string(100000, 'x') + ".bin";
  Child child(dir_, {path, "1", "2"});
  int caught_writing = 0;
  for (int stop = 0; stop < 6 && child.Running(); ++stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (child.Running() && WaitingIn(child.pid()).find("pipe_write") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WaitingIn(child.pid()).find("pipe_write") != std::string::npos) ++caught_writing;
    kill(child.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(child.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Result r = child.Wait();
  EXPECT_EQ(r.output, kBanner + kErrorRead + path);
  EXPECT_EQ(r.error, Lines({ReasonLine("read", path, "the name is too long")}));
  EXPECT_EQ(r.status, 1);
  if (caught_writing == 0) GTEST_SKIP() << "the program was never stopped in a write";
}

TEST_F(Messages, HelpAndVersionAnswerAndEverythingElseKeepsTheUsage) {
  // --help, or -h: the usage line, then what the arguments are, the
  // notations with an example quoted for the shells, and the manual.
  const std::vector<std::string> help_lines =
      IsWindowsProgram()
          ? std::vector<std::string>{"  vorcask game.bin $4C00 $4C00\r\n",
                                     "  vorcask game.bin '$4C00' '$4C00'\r\n",
                                     "vorcask.txt, beside vorcask.exe, tells more.\r\n"}
          : std::vector<std::string>{"  vorcask game.bin '$4C00' '$4C00'\r\n",
                                     "man vorcask tells more.\r\n"};
  Result help = RunProgram(dir_, {"--help"});
  EXPECT_EQ(help.output.substr(0, kBanner.size() + kUsage.size()), kBanner + kUsage);
  for (const std::string& part :
       std::vector<std::string>{"  file.bin ", "  start address ", "  EXEC ", "game.c10",
                                "decimal (16384)", "$ ($4000)", "% (%1010)"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  }
  for (const std::string& line : help_lines) {
    EXPECT_NE(help.output.find("\n" + line), std::string::npos) << line;
  }
  std::string bare = help.output;
  for (std::size_t at; (at = bare.find("\r\n")) != std::string::npos;) bare.erase(at, 2);
  EXPECT_EQ(bare.find_first_of("\r\n"), std::string::npos) << "a line without its CR LF";
  EXPECT_EQ(help.output.substr(help.output.size() - 2), "\r\n");

  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, help.output, 0},
      {{"-h"}, help.output, 0},
      // Windows users ask with /?; elsewhere it is a path like any other.
      {{"/?"}, IsWindowsProgram() ? help.output : kBanner + kUsage, IsWindowsProgram() ? 0 : 2},
      {{"--version"}, kBanner + "vorcask " VORCASK_VERSION "\r\n", 0},
      {{}, kBanner + kUsage, 2},
      {{"--HELP"}, kBanner + kUsage, 2},
      {{"-help"}, kBanner + kUsage, 2},
      {{"--help", "x"}, kBanner + kUsage, 2},
      {{"-h", "x"}, kBanner + kUsage, 2},
      {{"--version", "1", "2", "3"}, kBanner + kUsage, 2},
  };
  for (const Case& c : cases) {
    Result r = RunProgram(dir_, c.arguments);
    std::string what = c.arguments.empty() ? "no arguments" : c.arguments[0];
    EXPECT_EQ(r.output, c.out) << what << ", " << c.arguments.size() << " arguments";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.error, "") << what;
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
