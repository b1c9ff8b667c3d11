// SPDX-License-Identifier: MIT
// End-to-end runs with faults made to order: one system call of the real
// program fails, or is held while the case acts, under strace. Each case
// finds its call in a first, clean run by what the call acts on, then
// tampers with exactly that call, and checks that strace did.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/acl.h"
#include "e2e/harness.h"
#include "e2e/strace.h"
#include "support/reference_image.h"

namespace {

namespace fs = std::filesystem;
using namespace vorcask::e2e;
using vorcask::testing::ReferenceImage;

// Long enough for the case to act while a call is held, however loaded the
// machine; each case checks that it acted in time.
const std::string kHold = "2s";

// A change made to the image's name while the program is held in a call
// near the end of its run, and what the name holds afterwards.
struct Change {
  const char* what;
  bool old_image;                         // an old image is there as the run begins
  std::function<bool(const Call&)> hold;  // the call to hold; none: the image's close
  std::function<void()> change;
  std::string left;  // what the name holds afterwards (ReadFile); "": nothing
  mode_t mode;
  std::set<std::string> names;              // the names in the folder afterwards
  const char* not_plain_posix = nullptr;    // why a plain POSIX build cannot hold it
  std::function<void()> prepare = nullptr;  // more, before the run
  std::function<void()> check = nullptr;    // more, after it
  /// The change comes in the second the old image was made in, so that a
  /// file system of whole seconds shows it no other change time.
  bool same_second = false;
};

class Fault : public Conversion {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why = StraceCannotSeeIt();
    if (!why.empty()) GTEST_SKIP() << why;
    if (Tool("strace").empty()) {
      VORCASK_SKIP_FOR_WANT_OF(
          "strace is not installed (Debian: strace): no fault can be injected");
    }
    WriteFile(dir_ / "game.bin", Program(600));
    WriteFile(dir_ / "game.c10", "old image");
    before_ = Names();
  }

  /// Runs the program on game.bin under strace with `inject` applied, and
  /// reads the calls it made into `calls`. The old image is put back, with
  /// the mode it had.
  Result Traced(const std::string& inject, std::vector<Call>* calls, Options options = {}) {
    fs::path log = NextLog();
    const mode_t mode = Mode(dir_ / "game.c10");
    Result r = RunProgram(dir_, arguments_, UnderStrace(log, inject, options));
    *calls = ReadTrace(log);
    WriteFile(dir_ / "game.c10", "old image");
    if (mode != 0) {
      EXPECT_TRUE(ChmodHere(dir_ / "game.c10", mode));
    }
    return r;
  }

  /// Runs the program on game.bin under strace, and reads the calls it
  /// made into `calls`; then the image's name is as before: free, or the
  /// old image with its mode.
  Result RunRemovingAfter(std::vector<Call>* calls, bool old_image) {
    Result r = Traced("", calls);
    if (!old_image) fs::remove(dir_ / "game.c10");
    return r;
  }

  /// The calls of a clean run, which must convert.
  std::vector<Call> CleanRun(Options options = {}) {
    std::vector<Call> calls;
    Result r = Traced("", &calls, options);
    EXPECT_EQ(r.status, 0) << r;
    return calls;
  }

  /// Starts the program on game.bin under strace, with `meant` held as
  /// `hold` says (delay_enter or delay_exit), and waits until it is.
  /// Returns the call as logged, or a call without a name if it never was.
  Call StartHeld(const Call& meant, const std::string& hold, Options options = {},
                 const std::string& how_long = kHold) {
    log_ = NextLog();
    options.time_limit = std::chrono::seconds(20);
    child_ = std::make_unique<Child>(
        dir_, arguments_, UnderStrace(log_, meant.Inject(hold + "=" + how_long), options));
    return WaitUntilHeld(*child_, log_, meant);
  }
  /// Whether the program started by StartHeld is still held in `meant`.
  bool StillHeld(const Call& meant) const { return Held(ReadTrace(log_), meant); }

  /// The one call that strace tampered with, or nullptr.
  static const Call* Tampered(const std::vector<Call>& calls) {
    return Find(calls, [](const Call& c) { return c.Tampered(); });
  }

  /// The old image and the input are as they were, and nothing is new.
  void ExpectNothingChanged() {
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
    EXPECT_EQ(ReadFile(dir_ / "game.bin"), Program(600));
    EXPECT_EQ(Names(), before_);
  }

  /// Runs the program once for each change (below), held in a call near
  /// its end while the change is made: `refused`, the run must fail, for
  /// the change touches what was decided on; else it must convert. The
  /// image is in the folder `in` of the test's, as arguments_ say.
  void RunChanges(const std::vector<Change>& changes, bool refused, const fs::path& in = {},
                  const Options& options = {});

  /// Starts the program, which makes a named temporary file, held as `hold`
  /// says in the call that makes it, which `*meant` is set to. Returns the
  /// call as logged, or one without a name.
  Call HoldMakingTheTemporaryFile(const std::string& hold, Call* meant);

  static std::string NewImage() { return ReferenceImage(Program(600), "GAME    ", 1, 2); }

  std::vector<std::string> arguments_ = {"game.bin", "1", "2"};
  std::set<std::string> before_;
  std::unique_ptr<Child> child_;  ///< started by StartHeld
  fs::path log_;                  ///< its log

 private:
  fs::path NextLog() { return aside_ / ("strace" + std::to_string(++logs_) + ".log"); }
  int logs_ = 0;
};

// What the calls act on.
bool WritesTheImage(const Call& c) {
  // An image begins with its leader; a sanitizer writes to pipes of its own.
  return c.name == "write" && c.Text(1).rfind(std::string(16, '\x55'), 0) == 0;
}
bool OpensTheInput(const Call& c) {
  return c.name == "openat" && fs::path(c.Text(1)).filename() == "game.bin";
}
bool ReadsFrom(const Call& c, const Call& opening) {
  return c.name == "read" && c.Text(0) == std::to_string(opening.Returned());
}
// Where no unnamed file can be made: the call that makes the named one, the
// only file the program creates.
bool MakesTheTemporaryFile(const Call& c) {
  return c.name == "openat" && c.HasFlag(2, "O_CREAT") && c.Returned() >= 0;
}
Call Fault::HoldMakingTheTemporaryFile(const std::string& hold, Call* meant) {
  const std::vector<Call> calls = CleanRun();
  const Call* making = Find(calls, MakesTheTemporaryFile);
  if (making == nullptr) {
    ADD_FAILURE() << "no named temporary file was made";
    return {};
  }
  *meant = *making;
  return StartHeld(*meant, hold);
}
// The link that names an unnamed file: not the look at whether the kernel
// will link it by its descriptor, which makes nothing.
bool LinksTheUnnamedFile(const Call& c) {
  return c.name == "linkat" && c.Returned() == 0;
}
// The rename that puts the image in place: not the look at whether the
// folder lets the old image be renamed over, a rename of it onto itself.
bool RenamesOverTheImage(const Call& c) {
  return c.name.rfind("rename", 0) == 0 && c.Text(3) == "game.c10" && c.Text(1) != "game.c10";
}
bool NamesTheImage(const Call& c) {
  return LinksTheUnnamedFile(c) || RenamesOverTheImage(c);
}
bool OpensTheOldImage(const Call& c) {
  return c.name == "openat" && fs::path(c.Text(1)).filename() == "game.c10";
}

// Waits until the program has made the file at `path`, up to a second.
bool Appears(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!fs::exists(fs::symlink_status(path))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_P(Fault, FailedCloseOfTheImageIsAFailedWrite) {
  // The last chance for a file system to report that the image's bytes did
  // not reach the disk (NFS, a full quota).
  std::vector<Call> calls = CleanRun();
  const Call* writing = Find(calls, WritesTheImage);
  ASSERT_NE(writing, nullptr) << "no image was written";
  const std::string image = writing->Text(0);
  auto closes_the_image = [&](const Call& c) { return c.name == "close" && c.Text(0) == image; };
  const Call* closing = Find(calls, closes_the_image, writing);
  ASSERT_NE(closing, nullptr) << "the image's descriptor was never closed";

  Result r = Traced(closing->Inject("error=EIO"), &calls);
  ASSERT_NE(Tampered(calls), nullptr);
  EXPECT_EQ(Tampered(calls)->name + " " + Tampered(calls)->Text(0), "close " + image);
  EXPECT_EQ(r.output, kBanner + kErrorWrite);
  EXPECT_EQ(r.status, 1);
  ExpectNothingChanged();
}

TEST_P(Fault, FailedRenameIsAFailureToCreate) {
  // The image is whole, but cannot take the name (a mount point, a sticky
  // folder): the name was not created; no write failed. The input is a
  // disk binary, and no image of it was made to warn of.
  const std::string disk_binary =
      std::string("\x00\x00\x02\x4c\x00\x86\x39", 7) + std::string("\xff\x00\x00\x4c\x00", 5);
  WriteFile(dir_ / "game.bin", disk_binary);
  std::vector<Call> calls = CleanRun();
  const Call* renaming = Find(calls, RenamesOverTheImage);
  ASSERT_NE(renaming, nullptr) << "nothing was renamed to game.c10";

  // (EACCES: a system that refuses only an exchange of names, with EPERM
  // say, gets a plain rename instead.)
  Result r = Traced(renaming->Inject("error=EACCES"), &calls);
  ASSERT_NE(Tampered(calls), nullptr);
  EXPECT_EQ(r.output, kBanner + kErrorCreate);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error.find("disk binary"), std::string::npos) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_EQ(ReadFile(dir_ / "game.bin"), disk_binary);
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, LookAtWhetherTheOldImageCanBeRenamedOverSaysWhatItMet) {
  // Before anything is written, the old image is renamed onto itself: a
  // sandbox's refusal is one of a replace's, any other failure the
  // system's own.
  std::vector<Call> calls = CleanRun();
  const Call* found = Find(calls, [](const Call& c) {
    return c.name.rfind("rename", 0) == 0 && c.Text(1) == "game.c10" && c.Text(3) == "game.c10";
  });
  ASSERT_NE(found, nullptr) << "the old image was never renamed onto itself";
  const Call probe = *found;  // `calls` is read anew by each run below
  const std::string line = "vorcask: error: cannot create \"game.c10\": ";
  const std::string refusal = "nothing may be renamed over it in its folder\n";
  for (const char* error : {"EACCES", "EIO", "EINTR"}) {
    SCOPED_TRACE(error);
    Result r = Traced(probe.Inject(std::string("error=") + error), &calls);
    ASSERT_NE(Tampered(calls), nullptr);
    EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.error.rfind(line, 0), 0u) << r;
    // The system's words for an error the program does not name itself.
    EXPECT_EQ(r.error == line + refusal, error == std::string("EACCES")) << r;
    ExpectNothingChanged();
  }
}

TEST_P(Fault, FailedLookAtTheOpenedInputSaysWhy) {
  // The input, once open, is looked at again: a look that fails is the
  // system's error, not an input that is no ordinary file.
  std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  const std::string fd = std::to_string(opening->Returned());
  const Call* look = Find(
      calls,
      [&](const Call& c) {
        return (c.name == "fstat" || c.name == "newfstatat" || c.name == "statx") &&
               c.Text(0) == fd;
      },
      opening);
  ASSERT_NE(look, nullptr) << "the open input was never looked at";
  Result r = Traced(look->Inject("error=EIO"), &calls);
  ASSERT_NE(Tampered(calls), nullptr);
  EXPECT_EQ(r.output, kBanner + "error read game.bin") << r;
  EXPECT_EQ(r.error,
            "vorcask: error: cannot read \"game.bin\": the disk reported an input/output error\n")
      << r;
  ExpectNothingChanged();
}

TEST_P(Fault, FailedReadAfterTheLastByteIsAFailedRead) {
  // After the bytes its size promised, the input is read once more to see
  // that it ends there; that read failing is no end.
  std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  const Call* probe = Find(
      calls, [&](const Call& c) { return ReadsFrom(c, *opening) && c.Returned() == 0; }, opening);
  ASSERT_NE(probe, nullptr) << "the input's end was never read";

  Result r = Traced(probe->Inject("error=EIO"), &calls);
  ASSERT_NE(Tampered(calls), nullptr);
  EXPECT_EQ(r.output, kBanner + "error read game.bin");
  EXPECT_EQ(r.status, 1);
  ExpectNothingChanged();
}

TEST_P(Fault, InputSwappedForAFifoBeforeItIsOpenedIsRefusedAtOnce) {
  // Between the program's look at the input and its open, the name comes
  // to lead to a FIFO that no one writes: the open must not wait for a
  // writer, and what it opened must be refused, not read as no bytes.
  const std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  const Call meant = *opening;
  ASSERT_NE(StartHeld(meant, "delay_enter").name, "") << "the input's open was not held";
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(rename((dir_ / "fifo").c_str(), (dir_ / "game.bin").c_str()), 0);
  ASSERT_TRUE(StillHeld(meant)) << "the swap came too late";
  Result r = child_->Wait();
  EXPECT_FALSE(r.timed_out) << "the program waited for a writer";
  EXPECT_EQ(r.output, kBanner + "error read game.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fs::symlink_status(dir_ / "game.bin").type(), fs::file_type::fifo);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, OldImageSwappedForAFifoAsItIsOpenedIsRefusedAtOnce) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build reads the old image's mode as it looks";
  // Between the program's look at the old image and its open to read what
  // passes on to the new one, the name comes to lead to a FIFO that no one
  // writes, itself or through a link: nothing may wait for a writer, and
  // what is there now is not replaced.
  const std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheOldImage);
  ASSERT_NE(opening, nullptr) << "the old image was never opened";
  const Call meant = *opening;
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "a link to a FIFO" : "a FIFO");
    ASSERT_NE(StartHeld(meant, "delay_enter").name, "") << "the old image's open was not held";
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    if (through_link) {
      ASSERT_EQ(symlink("fifo", (dir_ / "link").c_str()), 0);
      ASSERT_EQ(rename((dir_ / "link").c_str(), (dir_ / "game.c10").c_str()), 0);
    } else {
      ASSERT_EQ(rename((dir_ / "fifo").c_str(), (dir_ / "game.c10").c_str()), 0);
    }
    ASSERT_TRUE(StillHeld(meant)) << "the swap came too late";
    Result r = child_->Wait();
    EXPECT_FALSE(r.timed_out) << "the program waited for a writer";
    EXPECT_EQ(r.output, kBanner + kErrorCreate);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fs::symlink_status(dir_ / "game.c10").type(),
              through_link ? fs::file_type::symlink : fs::file_type::fifo);
    EXPECT_EQ(ReadFile(dir_ / "game.bin"), Program(600));
    fs::remove(dir_ / "game.c10");
    fs::remove(dir_ / "fifo");
    WriteFile(dir_ / "game.c10", "old image");
    EXPECT_EQ(Names(), before_);
  }
}

TEST_P(Fault, UnnamedFileIsNamedThroughProcWhereTheKernelLinksNoDescriptor) {
  // Before Linux 6.10 only a process with CAP_DAC_READ_SEARCH may link a
  // file by its descriptor alone (ENOENT), and a sandbox may forbid it with
  // an errno of its own: either way the unnamed file is named through
  // /proc.
  if (Named()) GTEST_SKIP() << "a case of the unnamed temporary file";
  if (access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc here";
  for (int error : {ENOENT, EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(error));
    Options options;
    options.refused.link_by_descriptor = error;
    const std::vector<Call> calls = CleanRun(options);
    const Call* naming = Find(calls, LinksTheUnnamedFile);
    ASSERT_NE(naming, nullptr) << "no unnamed file was given a name";
    EXPECT_EQ(naming->Text(1).rfind("/proc/self/fd/", 0), 0u) << *naming;
    Result r = RunProgram(dir_, arguments_, options);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), NewImage());
    WriteFile(dir_ / "game.c10", "old image");
    EXPECT_EQ(Names(), before_);
  }
}

TEST_P(Fault, FolderSwappedAsTheInputIsOpenedKeepsInputAndImageTogether) {
  // The input's folder is named through a link, which is pointed at
  // another folder while the program opens the input: the input it reads
  // and the image it writes are both in the folder it found first.
  for (const char* d : {"one", "two"}) {
    fs::create_directory(dir_ / d);
    WriteFile(dir_ / d / "game.bin", Program(600));
  }
  WriteFile(dir_ / "two/game.bin", Program(900));
  WriteFile(dir_ / "two/game.c10", "the other folder's image");
  fs::create_directory_symlink("one", dir_ / "now");
  arguments_ = {"now/game.bin", "1", "2"};
  const std::vector<Call> calls = CleanRun();
  fs::remove(dir_ / "one/game.c10");
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  const Call meant = *opening;
  ASSERT_NE(StartHeld(meant, "delay_enter").name, "") << "the input's open was not held";
  fs::remove(dir_ / "now");
  fs::create_directory_symlink("two", dir_ / "now");
  ASSERT_TRUE(StillHeld(meant)) << "the swap came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(ReadFile(dir_ / "one/game.c10"), NewImage());
  EXPECT_EQ(ReadFile(dir_ / "two/game.c10"), "the other folder's image");
}

TEST_P(Fault, FileSystemWithoutModesOrOwnersStillTakesTheImage) {
  // FAT through FUSE has no modes or owners to set: fchmod and fchown fail
  // with ENOSYS. The image is written all the same, and never open to more
  // than the old one was.
  struct Case {
    const char* inject;
    bool other_owner;  // fchown is called only for an image of another's
  };
  for (const Case& c : {Case{"fchmod:error=ENOSYS", false}, Case{"fchown:error=ENOSYS", true}}) {
    if (c.other_owner && geteuid() != 0) continue;
    WriteFile(dir_ / "game.c10", "old image");
    ASSERT_TRUE(ChmodHere(dir_ / "game.c10", 0640));
    if (c.other_owner) {
      ASSERT_EQ(lchown((dir_ / "game.c10").c_str(), 65534, 65534), 0);
    }
    const fs::path log = aside_ / (std::string(c.inject).substr(0, 6) + ".log");
    // A umask that takes from the old mode, so that the mode must be set.
    Options options;
    options.umask = 077;
    Result r = RunProgram(dir_, arguments_, UnderStrace(log, c.inject, options));
    EXPECT_NE(Tampered(ReadTrace(log)), nullptr) << c.inject << ": no call was failed";
    EXPECT_EQ(r.status, 0) << c.inject << ": " << r;
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), NewImage()) << c.inject;
    EXPECT_EQ(Mode(dir_ / "game.c10") & ~0640u, 0u) << c.inject;
    EXPECT_EQ(Names(), before_) << c.inject;
  }
}

TEST_P(Fault, SignalJustAsTheTemporaryFileIsMadeLeavesNothing) {
  if (!Named()) GTEST_SKIP() << "a case of the named temporary file";
  // The signal comes as the call that made the temporary file returns,
  // before the program has noted its name for the signal handler: one sent
  // from outside, and real-time ones, which the C library numbers apart, up
  // to the last.
  for (int signal_number : {SIGTERM, SIGRTMIN + 2, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(signal_number));
    Call meant;
    Call held = HoldMakingTheTemporaryFile("delay_exit", &meant);
    ASSERT_NE(held.name, "") << "the temporary file's creation was not held";
    ASSERT_TRUE(Appears(dir_ / held.Text(1))) << held;
    ASSERT_EQ(kill(held.pid, signal_number), 0);
    ASSERT_TRUE(StillHeld(meant)) << "the signal came too late";
    Result r = child_->Wait();
    EXPECT_EQ(r.signal, signal_number);
    ExpectNothingChanged();
  }
}

TEST_P(Fault, SignalAsTheImageTakesItsNameLeavesOneWholeImage) {
  // SIGTERM as the finished image is given a name (linked, if it had none,
  // or renamed over the old image): afterwards the name holds the old
  // image or the whole new one, and nothing else is left.
  const std::vector<Call> calls = CleanRun();
  const Call* naming = Find(calls, NamesTheImage);
  ASSERT_NE(naming, nullptr) << "the image was never given its name";
  const Call meant = *naming;
  Call held = StartHeld(meant, "delay_exit");
  ASSERT_NE(held.name, "") << meant << " was not held";
  ASSERT_EQ(kill(held.pid, SIGTERM), 0);
  ASSERT_TRUE(StillHeld(meant)) << "the signal came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.signal, SIGTERM);
  const std::string image = ReadFile(dir_ / "game.c10");
  EXPECT_TRUE(image == "old image" || image == NewImage()) << Quoted(image.substr(0, 40));
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, TemporaryFileOfAPrivateImageIsPrivateFromTheStart) {
  if (!Named()) GTEST_SKIP() << "a case of the named temporary file";
  // Were it made open to others and narrowed later, another user could
  // open it in between, and read the image through that descriptor: so
  // even where the group may read the old image, no one else may read the
  // temporary file until it has its final mode.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
    SCOPED_TRACE(std::to_string(mode));
    WriteFile(dir_ / "game.c10", "old image");
    ASSERT_TRUE(ChmodHere(dir_ / "game.c10", mode));
    Call meant;
    Call held = HoldMakingTheTemporaryFile("delay_exit", &meant);
    ASSERT_NE(held.name, "") << "the temporary file's creation was not held";
    const fs::path temporary = dir_ / held.Text(1);
    ASSERT_TRUE(Appears(temporary)) << held;
    EXPECT_EQ(Mode(temporary) & 077, 0u) << std::oct << Mode(temporary);
    ASSERT_TRUE(StillHeld(meant)) << "the look came too late";
    Result r = child_->Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Mode(dir_ / "game.c10"), mode);
    EXPECT_EQ(ReadFile(dir_ / "game.c10"), NewImage());
  }
}

TEST_P(Fault, LinkAtTheTemporaryNameIsNotWrittenThrough) {
  if (!Named()) GTEST_SKIP() << "a case of the named temporary file";
  // Someone puts a link at the very name the program has chosen, just
  // before it makes the file: it must make a file under another name, and
  // leave the link and what it leads to alone.
  WriteFile(dir_ / "victim", "not the image's to change");
  before_ = Names();
  Call meant;
  Call held = HoldMakingTheTemporaryFile("delay_enter", &meant);
  ASSERT_NE(held.name, "") << "the temporary file's creation was not held";
  const std::string planted = held.Text(1);
  ASSERT_EQ(symlink("victim", (dir_ / planted).c_str()), 0);
  ASSERT_TRUE(StillHeld(meant)) << "the link came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.output, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir_ / "victim"), "not the image's to change");
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), NewImage());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / planted)));
  before_.insert(planted);
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, InputRewrittenWithItsTimesSetBackIsSeenOnWholeSecondTimes) {
  // A rewrite of the same size that sets the modification time back (as
  // `touch -r` does, or a copy that keeps times) changes only the change
  // time; where times are whole seconds (ext4 with small inodes, FAT, some
  // network file systems), only that time's seconds.
  if (Tool("mkfs.ext4").empty())
    VORCASK_SKIP_FOR_WANT_OF("mkfs.ext4 is not installed (Debian: e2fsprogs)");
  const fs::path coarse = dir_ / "coarse";
  std::optional<Mounted> mounted;
  std::string why = MountWholeSecondExt4(aside_ / "coarse.img", coarse, &mounted);
  if (!why.empty()) GTEST_SKIP() << why;
  // In a folder of its own: the top folder of a mount is another case.
  const fs::path folder = coarse / "in";
  fs::create_directory(folder);
  WriteFile(folder / "game.bin", Program(600));
  WriteFile(folder / "game.c10", "old image");
  struct stat was;
  ASSERT_EQ(stat((folder / "game.bin").c_str(), &was), 0);
  ASSERT_EQ(was.st_ctim.tv_nsec, 0) << "this file system keeps nanoseconds";

  arguments_ = {"coarse/in/game.bin", "1", "2"};
  std::vector<Call> calls = CleanRun();
  WriteFile(folder / "game.c10", "old image");
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  auto reads_the_input = [&](const Call& c) { return ReadsFrom(c, *opening); };
  const Call* reading = Find(calls, reads_the_input, opening);
  ASSERT_NE(reading, nullptr);
  // Held at its first read, the program has looked at the input.
  const Call meant = *reading;
  ASSERT_NE(StartHeld(meant, "delay_enter", {}, "3s").name, "")
      << "the input's first read was not held";
  // In a later second by the clock that stamps files, a byte changes and
  // the times are set back.
  timespec clock = {};
  while (clock_gettime(CLOCK_REALTIME_COARSE, &clock) == 0 && clock.tv_sec <= was.st_ctim.tv_sec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int fd = open((folder / "game.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "!", 1, 300), 1);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(close(fd), 0);
  struct stat now;
  ASSERT_EQ(stat((folder / "game.bin").c_str(), &now), 0);
  ASSERT_EQ(now.st_size, was.st_size);
  ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  ASSERT_NE(now.st_ctim.tv_sec, was.st_ctim.tv_sec);
  ASSERT_TRUE(StillHeld(meant)) << "the rewrite came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.output, kBanner + "error read coarse/in/game.bin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(folder / "game.c10"), "old image");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"game.bin", "game.c10"}));
}

// The temporary file's name, from the call that gave it: the named file's
// creation, or the link that named an unnamed one.
std::string TemporaryNameIn(const std::vector<Call>& calls) {
  if (const Call* making = Find(calls, MakesTheTemporaryFile)) return making->Text(1);
  if (const Call* linking = Find(calls, LinksTheUnnamedFile)) return linking->Text(3);
  return "";
}

TEST_P(Fault, TwoRunsDrawDifferentTemporaryNames) {
  // The names are unlike each other, not secret: a seed that did not
  // change from run to run would make every run try the same names.
  const std::string first = TemporaryNameIn(CleanRun());
  const std::string second = TemporaryNameIn(CleanRun());
  ASSERT_NE(first, "") << "no temporary name was taken";
  EXPECT_EQ(first.compare(0, 8, ".game.c."), 0) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, NewImageIsLinkedStraightToItsName) {
  // Nothing at the name: an unnamed file takes it in one link, as cp makes
  // a file, with no temporary name and no rename.
  if (Named()) GTEST_SKIP() << "a case of the unnamed temporary file";
  fs::remove(dir_ / "game.c10");
  std::vector<Call> calls;
  Result r = RunProgram(dir_, arguments_, UnderStrace(aside_ / "new.log"));
  calls = ReadTrace(aside_ / "new.log");
  EXPECT_EQ(r.status, 0) << r;
  const Call* linking = Find(calls, LinksTheUnnamedFile);
  ASSERT_NE(linking, nullptr) << "the unnamed file was never linked";
  EXPECT_EQ(linking->Text(3), "game.c10") << *linking;
  EXPECT_EQ(Find(calls, [](const Call& c) { return c.name.rfind("rename", 0) == 0; }), nullptr);
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), NewImage());
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, OldImageSwappedForAWiderFileAsItIsLookedAtIsNotReplaced) {
  // Between the look at the old image and its open to read what passes
  // on, another ordinary file comes to the name, open to all: the new
  // image must not get that file's mode, nor replace what it did not see.
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build reads the old image's mode as it looks";
  ASSERT_TRUE(ChmodHere(dir_ / "game.c10", 0600));
  const std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheOldImage);
  ASSERT_NE(opening, nullptr) << "the old image was never opened";
  const Call meant = *opening;
  ASSERT_NE(StartHeld(meant, "delay_enter").name, "") << "the old image's open was not held";
  WriteFile(aside_ / "wide", "another file");
  ASSERT_TRUE(ChmodHere(aside_ / "wide", 0666));
  ASSERT_EQ(rename((aside_ / "wide").c_str(), (dir_ / "game.c10").c_str()), 0);
  ASSERT_TRUE(StillHeld(meant)) << "the swap came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "another file");
  EXPECT_EQ(Mode(dir_ / "game.c10"), 0666u);
  EXPECT_EQ(Names(), before_);
}

// What passes on from an old image is read and written in extended
// attribute calls; each case fails some of them as a file system would.
TEST_P(Fault, FailedAttributeCallsNeverOpenTheImageToMoreUsers) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build passes no attributes on";
  std::string no_acls = NoAclsIn(dir_);
  if (!no_acls.empty()) GTEST_SKIP() << no_acls;
  // Nobody may read the old image but its owner, and the user nobody not
  // even that; the folder's default ACL would let nobody read a new file.
  const std::string denying = AclValue({{kUserObj, 6, kNoId},
                                        {kUser, 0, 65534},
                                        {kGroupObj, 0, kNoId},
                                        {kMask, 0, kNoId},
                                        {kOther, 0, kNoId}});
  const std::string inherited = AclValue({{kUserObj, 7, kNoId},
                                          {kUser, 4, 65534},
                                          {kGroupObj, 0, kNoId},
                                          {kMask, 7, kNoId},
                                          {kOther, 0, kNoId}});
  struct Case {
    const char* what;
    const char* inject;
    bool old_acl;      // the old image has the denying ACL
    bool default_acl;  // its folder has the inheritable one
    bool converts;
  };
  const Case cases[] = {
      // FUSE without xattrs: nothing is kept, nothing refused.
      {"every attribute call unsupported", "/.*xattr:error=EOPNOTSUPP", false, false, true},
      {"reading the ACL fails", "fgetxattr:error=EIO", true, false, false},
      // Listed, then unsupported as it is read: no reason to think it none.
      {"the ACL listed, but unsupported as it is read", "fgetxattr:error=EOPNOTSUPP", true, false,
       false},
      {"setting the ACL fails", "fsetxattr:error=EIO", true, false, false},
      {"removing the inherited ACL fails", "fremovexattr:error=EIO", false, true, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = dir_ / "in";
    fs::create_directory(folder);
    if (c.default_acl) {
      ASSERT_EQ(lsetxattr(folder.c_str(), kDefaultAcl, inherited.data(), inherited.size(), 0), 0);
    }
    WriteFile(folder / "game.bin", Program(600));
    WriteFile(folder / "game.c10", "old image");
    ASSERT_EQ(lremovexattr((folder / "game.c10").c_str(), kAccessAcl) == 0 || errno == ENODATA,
              true);
    ASSERT_TRUE(ChmodHere(folder / "game.c10", 0600));
    if (c.old_acl) {
      ASSERT_EQ(
          lsetxattr((folder / "game.c10").c_str(), kAccessAcl, denying.data(), denying.size(), 0),
          0);
    }
    ASSERT_EQ(lsetxattr((folder / "game.c10").c_str(), "user.origin", "asm", 3, 0), 0);
    const fs::path log = aside_ / "attributes.log";
    Result r = RunProgram(folder, arguments_, UnderStrace(log, c.inject));
    EXPECT_NE(Tampered(ReadTrace(log)), nullptr) << c.what << ": no call was failed";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"game.bin", "game.c10"})) << c.what;
    if (c.converts) {
      EXPECT_EQ(r.status, 0) << c.what << ": " << r;
      EXPECT_EQ(ReadFile(folder / "game.c10"), NewImage()) << c.what;
      EXPECT_EQ(Mode(folder / "game.c10"), 0600u) << c.what;
    } else {
      EXPECT_EQ(r.output, kBanner + kErrorCreate) << c.what << ": " << r;
      EXPECT_EQ(ReadFile(folder / "game.c10"), "old image") << c.what;
    }
    fs::remove_all(folder);
  }
}

TEST_P(Fault, ReplacedImageIsWrittenBackBeforeItTakesAnyName) {
  // Renamed over an old image, a new one would be written back within the
  // rename (ext4, btrfs), where SIGKILL leaves its temporary name: that
  // write-back is started first, while an unnamed file has no name at all.
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build has no sync_file_range";
  const std::vector<Call> calls = CleanRun();
  const Call* writing = Find(calls, WritesTheImage);
  ASSERT_NE(writing, nullptr) << "no image was written";
  const Call* started = Find(
      calls,
      [&](const Call& c) { return c.name == "sync_file_range" && c.Text(0) == writing->Text(0); },
      writing);
  ASSERT_NE(started, nullptr) << "the image's write-back was never started";
  const Call* named = Find(calls, NamesTheImage);
  ASSERT_NE(named, nullptr);
  EXPECT_LT(started, named) << "started only after " << *named;
  if (!Named()) {
    const Call* linked = Find(calls, LinksTheUnnamedFile);
    ASSERT_NE(linked, nullptr);
    EXPECT_LT(started, linked) << "started only once the file had a name";
  }
}

// The image's close, the last of its writing.
const Call* ClosesTheImage(const std::vector<Call>& calls) {
  const Call* writing = Find(calls, WritesTheImage);
  if (writing == nullptr) return nullptr;
  return Find(
      calls, [&](const Call& c) { return c.name == "close" && c.Text(0) == writing->Text(0); },
      writing);
}

void Fault::RunChanges(const std::vector<Change>& changes, bool refused, const fs::path& in,
                       const Options& options) {
  const fs::path folder = dir_ / in;
  const fs::path image = folder / "game.c10";
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    if (kPlainPosix && c.not_plain_posix) {
      std::cout << "not tried: " << c.what << ": " << c.not_plain_posix << "\n";
      continue;
    }
    auto prepare = [&] {
      for (const std::string& name : names()) {
        if (name != "game.bin") fs::remove(folder / name);
      }
      if (c.old_image) {
        WriteFile(image, "old image");
        ASSERT_TRUE(ChmodHere(image, 0644));
      }
      if (c.prepare) c.prepare();
    };
    prepare();
    const fs::path log = aside_ / "clean.log";
    Result clean = RunProgram(dir_, arguments_, UnderStrace(log, "", options));
    ASSERT_EQ(clean.status, 0) << clean;
    const std::vector<Call> calls = ReadTrace(log);
    const Call* held = c.hold ? Find(calls, c.hold) : ClosesTheImage(calls);
    ASSERT_NE(held, nullptr) << "no call to hold";
    const Call meant = *held;
    // From the start of a second by the clock that stamps files, where the
    // change must come in the same one.
    for (timespec now = {}, start = {};
         c.same_second && clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0;) {
      if (start.tv_sec == 0) start = now;
      if (now.tv_sec != start.tv_sec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    prepare();
    struct stat made = {};
    lstat(image.c_str(), &made);
    ASSERT_NE(StartHeld(meant, "delay_enter", options).name, "") << meant << " was not held";
    c.change();
    ASSERT_TRUE(StillHeld(meant)) << "the change came too late";
    struct stat changed = {};
    lstat(image.c_str(), &changed);
    Result r = child_->Wait();
    if (c.same_second) {
      ASSERT_EQ(made.st_ctim.tv_nsec, 0) << "this file system keeps parts of a second";
      if (changed.st_ctim.tv_sec != made.st_ctim.tv_sec) {
        std::cout << "not tried: " << c.what << ": the change came in the next second\n";
        continue;
      }
    }
    if (refused) {
      EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
      EXPECT_NE(r.error.find("changed during the run"), std::string::npos) << r;
    } else {
      EXPECT_EQ(r.output, kBanner) << r;
      EXPECT_EQ(r.status, 0) << r;
    }
    if (c.left.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(image)));
    } else {
      EXPECT_EQ(ReadFile(image), c.left);
      EXPECT_EQ(Mode(image), c.mode);
    }
    EXPECT_EQ(names(), c.names);
    if (c.check) c.check();
  }
}

// The decisions of a replace are made as the run begins, for what is at the
// image's name then; what comes to the name, or changes there, while the
// image is written would get an image decided for something else. Each
// change is made while the program is held in a call near its end.
TEST_P(Fault, WhatChangesAtTheNameDuringTheRunIsNotReplaced) {
  const fs::path image = dir_ / "game.c10";
  const std::set<std::string> both = {"game.bin", "game.c10"};
  auto put_another_file = [&] {
    WriteFile(aside_ / "other", "another file");
    ASSERT_TRUE(ChmodHere(aside_ / "other", 0644));
    ASSERT_EQ(rename((aside_ / "other").c_str(), image.c_str()), 0);
  };
  std::vector<Change> changes = {
      // Another user's program makes the image first, private.
      {"a file made at a name that was free", false, NamesTheImage,
       [&] {
         WriteFile(aside_ / "theirs", "their image");
         ASSERT_TRUE(ChmodHere(aside_ / "theirs", 0600));
         ASSERT_EQ(rename((aside_ / "theirs").c_str(), image.c_str()), 0);
       },
       "their image", 0600, both},
      {"the old image made private", true, nullptr, [&] { ASSERT_TRUE(ChmodHere(image, 0600)); },
       "old image", 0600, both},
      {"another file put at the name", true, nullptr, put_another_file, "another file", 0644, both},
      // The last look comes once the temporary file has its hidden name,
      // and where the system can, once it has traded names with what is at
      // the image's.
      {"another file put at the name as the image takes it", true, NamesTheImage, put_another_file,
       "another file", 0644, both,
       "a plain POSIX build looks just before its rename, and a file that comes in between is "
       "replaced, as the manual says"},
      {"the old image removed as it is read",
       true,
       OpensTheOldImage,
       [&] { ASSERT_TRUE(fs::remove(image)); },
       "",
       0,
       {"game.bin"},
       "a plain POSIX build reads the old image's mode as it looks"},
      // A link at the name: what it leads to is the old image, as it was.
      {"the old image made private through a link at the name",
       false,
       nullptr,
       [&] { ASSERT_TRUE(ChmodHere(dir_ / "target.c10", 0600)); },
       "<a symbolic link>",
       0777,
       {"game.bin", "game.c10", "target.c10"},
       nullptr,
       [&] {
         WriteFile(dir_ / "target.c10", "old image");
         ASSERT_TRUE(ChmodHere(dir_ / "target.c10", 0644));
         fs::create_symlink("target.c10", image);
       },
       [&] { EXPECT_EQ(ReadFile(dir_ / "target.c10"), "old image"); }},
  };
  if (geteuid() == 0) {
    changes.push_back({"the old image given to another group", true, nullptr,
                       [&] { ASSERT_EQ(lchown(image.c_str(), static_cast<uid_t>(-1), 2001), 0); },
                       "old image", 0644, both});
  }
  RunChanges(changes, true);
}

// Another program's file that comes to the name as the image takes it, on
// a system that trades names, and then cannot trade back (the second
// exchange fails): the image has the name, the other file is under the
// hidden one, which the run names, and the run fails, as such a run must.
TEST_P(Fault, AnotherFileThatCannotTradeBackIsNamedAndTheRunFails) {
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build trades no names";
  const std::vector<Call> calls = CleanRun();
  const Call* exchange = Find(calls, RenamesOverTheImage);
  ASSERT_NE(exchange, nullptr) << "no rename over the image";
  if (exchange->name != "renameat2" || !exchange->HasFlag(4, "RENAME_EXCHANGE")) {
    GTEST_SKIP() << "no names are traded here: " << *exchange;
  }
  // Held as it closes the image: the names trade later.
  const Call* closing = ClosesTheImage(calls);
  ASSERT_NE(closing, nullptr);
  const Call held = *closing;
  const fs::path log = aside_ / "traded.log";
  Options options = UnderStrace(log, held.Inject("delay_enter=" + kHold));
  options.prefix.insert(
      options.prefix.end() - 1,
      {"-e", "inject=renameat2:error=EIO:when=" + std::to_string(exchange->ordinal + 1)});
  Child child(dir_, arguments_, options);
  ASSERT_NE(WaitUntilHeld(child, log, held).name, "") << held << " was not held";
  WriteFile(aside_ / "other", "another file");
  ASSERT_EQ(rename((aside_ / "other").c_str(), (dir_ / "game.c10").c_str()), 0);
  ASSERT_TRUE(Held(ReadTrace(log), held)) << "the change came too late";
  Result r = child.Wait();
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.error.find("changed during the run"), std::string::npos) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), NewImage());
  std::vector<std::string> added;
  for (const std::string& name : Names()) {
    if (before_.count(name) == 0) added.push_back(name);
  }
  ASSERT_EQ(added.size(), 1u) << r;
  EXPECT_EQ(ReadFile(dir_ / added[0]), "another file");
  EXPECT_NE(r.error.find("\"" + added[0] + "\""), std::string::npos) << r;
}

TEST_P(Fault, WhatLeavesTheOldImageAsItWasDoesNotStopTheRun) {
  // A backup that links the image, a look that moves its access time, a
  // chmod to the mode it has, one of the user's attributes, a rename away
  // and back: the same file, with the same mode, owners and ACL.
  const fs::path image = dir_ / "game.c10";
  const std::set<std::string> both = {"game.bin", "game.c10"};
  const std::string new_image = NewImage();
  std::vector<Change> changes = {
      {"a hard link made to it",
       true,
       nullptr,
       [&] { fs::create_hard_link(image, dir_ / "backup.c10"); },
       new_image,
       0644,
       {"game.bin", "game.c10", "backup.c10"},
       nullptr,
       nullptr,
       [&] { EXPECT_EQ(ReadFile(dir_ / "backup.c10"), "old image"); }},
      {"its access time moved", true, nullptr,
       [&] {
         const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       new_image, 0644, both},
      {"its mode set to what it is", true, nullptr, [&] { ASSERT_TRUE(ChmodHere(image, 0644)); },
       new_image, 0644, both},
      {"renamed away and back", true, nullptr,
       [&] {
         ASSERT_EQ(rename(image.c_str(), (dir_ / "away").c_str()), 0);
         ASSERT_EQ(rename((dir_ / "away").c_str(), image.c_str()), 0);
       },
       new_image, 0644, both},
  };
  // Where the file system keeps the user's attributes.
  WriteFile(aside_ / "probe", "");
  if (lsetxattr((aside_ / "probe").c_str(), "user.probe", "1", 1, 0) == 0) {
    changes.push_back({"one of its user attributes set", true, nullptr,
                       [&] { ASSERT_EQ(lsetxattr(image.c_str(), "user.note", "x", 1, 0), 0); },
                       new_image, 0644, both});
  } else {
    std::cout << "not tried: a user attribute set: " << std::strerror(errno) << "\n";
  }
  RunChanges(changes, false);
}

// A file system may answer a call the same way for ever. What it answers
// again and again makes the run fail, with a reason, instead of hanging it.
TEST_P(Fault, AnAnswerThatNeverChangesEndsTheRunWithAReason) {
  const std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  auto reads_the_input = [&](const Call& c) { return ReadsFrom(c, *opening); };
  const Call* reading = Find(calls, reads_the_input, opening);
  ASSERT_NE(reading, nullptr);
  // The old image's attributes, so that there is a list to fetch.
  const bool attributes = !kPlainPosix && NoAclsIn(dir_).empty();
  struct Case {
    const char* what;
    std::string inject;
    std::string message, reason;
    bool needs_attributes;
  };
  const std::string interrupted = "Interrupted system call";
  const Case cases[] = {
      {"the input's open interrupted for ever",
       opening->name + ":error=EINTR:when=" + std::to_string(opening->ordinal) + "+",
       "error read game.bin", "cannot read \"game.bin\": " + interrupted, false},
      {"its read interrupted for ever",
       "read:error=EINTR:when=" + std::to_string(reading->ordinal) + "+", "error read game.bin",
       "cannot read \"game.bin\": " + interrupted, false},
      // A list of attributes, or an ACL, that grows at every fetch.
      {"the old image's list of attributes growing for ever", "flistxattr:error=ERANGE:when=2+2",
       kErrorCreate, "cannot create \"game.c10\": it changed during the run", true},
      {"its ACL growing for ever", "fgetxattr:error=ERANGE:when=2+2", kErrorCreate,
       "cannot create \"game.c10\": it changed during the run", true},
  };
  for (const Case& c : cases) {
    if (c.needs_attributes && !attributes) {
      std::cout << "not tried: " << c.what << ": no attributes read here\n";
      continue;
    }
    WriteFile(dir_ / "game.c10", "old image");
    if (c.needs_attributes) {
      const std::string acl = AclValue(
          {{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}});
      ASSERT_EQ(lsetxattr((dir_ / "game.c10").c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0);
    }
    Options options;
    options.time_limit = std::chrono::seconds(20);
    std::vector<Call> tampered;
    Result r = Traced(c.inject, &tampered, options);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_NE(Tampered(tampered), nullptr) << c.what << ": no call was failed";
    EXPECT_EQ(r.output, kBanner + c.message) << c.what << ": " << r;
    EXPECT_EQ(r.error, "vorcask: error: " + c.reason + "\n") << c.what;
    ExpectNothingChanged();
  }
}

// Where a file system takes no rename onto a free name only, and no hard
// link, a new image's name is looked at just before a plain rename: a file
// that came to it before that look is not replaced.
TEST_P(Fault, FreeNameTakenWithoutTheSystemsHelpIsNotTakenOverAnotherFile) {
  fs::remove(dir_ / "game.c10");
  Options options;
  options.refused.no_replace = EINVAL;
  options.refused.links = EPERM;
  const std::vector<Call> calls = CleanRun(options);
  fs::remove(dir_ / "game.c10");
  const Call* renaming =
      Find(calls, [](const Call& c) { return RenamesOverTheImage(c) && c.Returned() == 0; });
  ASSERT_NE(renaming, nullptr) << "nothing was renamed to game.c10";
  const Call* looking = nullptr;
  for (const Call& c : calls) {
    if (&c == renaming) break;
    if (c.name.find("stat") != std::string::npos && c.Text(1) == "game.c10") looking = &c;
  }
  ASSERT_NE(looking, nullptr) << "no look at game.c10 before " << *renaming;
  const Call meant = *looking;
  ASSERT_NE(StartHeld(meant, "delay_enter", options).name, "") << meant << " was not held";
  WriteFile(aside_ / "theirs", "their image");
  ASSERT_EQ(rename((aside_ / "theirs").c_str(), (dir_ / "game.c10").c_str()), 0);
  ASSERT_TRUE(StillHeld(meant)) << "the file came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_NE(r.error.find("changed during the run"), std::string::npos) << r;
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "their image");
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, ModeThatCannotBeNarrowedIsARefusalNotAWiderImage) {
  // A named temporary file is private (0600) until it gets the old image's
  // mode; a file system that refuses the chmod and keeps 0600, where the
  // old image was write-only (0200), would leave the image readable by its
  // owner where it was not: the run is refused.
  if (!Named())
    GTEST_SKIP() << "a case of the named temporary file (an unnamed one is made "
                    "with the old mode at once)";
  ASSERT_TRUE(ChmodHere(dir_ / "game.c10", 0200));
  const std::vector<Call> calls = CleanRun();
  ASSERT_TRUE(ChmodHere(dir_ / "game.c10", 0200));
  const Call* narrowing = Find(calls, [](const Call& c) { return c.name == "fchmod"; });
  ASSERT_NE(narrowing, nullptr) << "no fchmod";
  std::vector<Call> tampered;
  Result r = Traced(narrowing->Inject("error=EPERM"), &tampered);
  ASSERT_NE(Tampered(tampered), nullptr);
  EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
  EXPECT_EQ(r.status, 1);
  ExpectNothingChanged();
}

TEST_P(Fault, SignalDuringAFailedRenameOfAnUnnamedFileLeavesNothing) {
  // The unnamed file has its hidden name for the rename over the old image;
  // the rename fails, and SIGTERM, held back while it ran, comes as it
  // returns: the hidden name goes, by the handler or by the run.
  if (Named()) GTEST_SKIP() << "a case of the unnamed temporary file";
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build makes no unnamed file";
  const std::vector<Call> calls = CleanRun();
  const Call* renaming = Find(calls, RenamesOverTheImage);
  ASSERT_NE(renaming, nullptr) << "nothing was renamed over game.c10";
  const Call meant = *renaming;
  Call held = StartHeld(meant, "error=EIO:delay_enter");
  ASSERT_NE(held.name, "") << meant << " was not held";
  ASSERT_EQ(kill(held.pid, SIGTERM), 0);
  ASSERT_TRUE(StillHeld(meant)) << "the signal came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.signal, SIGTERM) << r;
  ExpectNothingChanged();
}

TEST_P(Fault, FailuresToNameTheImageSayWhy) {
  // The link that gives an unnamed file its name, the image's or a hidden
  // one, fails for want of room.
  if (Named()) GTEST_SKIP() << "a case of the unnamed temporary file";
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build makes no unnamed file";
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "a new image");
    if (!replacing) fs::remove(dir_ / "game.c10");
    const std::vector<Call> calls = CleanRun();
    if (!replacing) fs::remove(dir_ / "game.c10");
    const Call* linking = Find(calls, LinksTheUnnamedFile);
    ASSERT_NE(linking, nullptr) << "the unnamed file was never linked";
    std::vector<Call> tampered;
    Result r = Traced(linking->Inject("error=ENOSPC"), &tampered);
    if (!replacing) fs::remove(dir_ / "game.c10");
    ASSERT_NE(Tampered(tampered), nullptr);
    EXPECT_EQ(r.output, kBanner + kErrorCreate) << r;
    EXPECT_EQ(r.error, "vorcask: error: cannot create \"game.c10\": the disk is full\n");
    std::set<std::string> names = before_;
    if (!replacing) names.erase("game.c10");
    EXPECT_EQ(Names(), names);
  }
}

TEST_P(Fault, InputThatShrinksDuringTheRunSaysSo) {
  const std::vector<Call> calls = CleanRun();
  const Call* opening = Find(calls, OpensTheInput);
  ASSERT_NE(opening, nullptr);
  auto reads_the_input = [&](const Call& c) { return ReadsFrom(c, *opening); };
  const Call* reading = Find(calls, reads_the_input, opening);
  ASSERT_NE(reading, nullptr);
  const Call meant = *reading;
  ASSERT_NE(StartHeld(meant, "delay_enter").name, "") << "the input's first read was not held";
  fs::resize_file(dir_ / "game.bin", 300);
  ASSERT_TRUE(StillHeld(meant)) << "the truncation came too late";
  Result r = child_->Wait();
  EXPECT_EQ(r.output, kBanner + "error read game.bin") << r;
  EXPECT_EQ(
      r.error,
      "vorcask: error: cannot read \"game.bin\": it held fewer or more bytes than its size\n");
  EXPECT_EQ(ReadFile(dir_ / "game.c10"), "old image");
  EXPECT_EQ(Names(), before_);
}

TEST_P(Fault, OnWholeSecondTimesAChangeInTheSameSecondIsSeen) {
  // Where times are whole seconds (ext4 with small inodes, FAT, some
  // network file systems), a change in the second the old image was
  // looked at leaves its change time as it was: the mode, the group and
  // the ACL must be compared themselves.
  if (kPlainPosix) GTEST_SKIP() << "a plain POSIX build reads no ACL";
  if (Tool("mkfs.ext4").empty())
    VORCASK_SKIP_FOR_WANT_OF("mkfs.ext4 is not installed (Debian: e2fsprogs)");
  std::optional<Mounted> mounted;
  std::string why = MountWholeSecondExt4(aside_ / "coarse.img", dir_ / "coarse", &mounted);
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path in = "coarse/in";
  fs::create_directory(dir_ / in);
  WriteFile(dir_ / in / "game.bin", Program(600));
  if (!NoAclsIn(dir_ / in).empty()) GTEST_SKIP() << NoAclsIn(dir_ / in);
  arguments_ = {(in / "game.bin").string(), "1", "2"};
  const fs::path image = dir_ / in / "game.c10";
  const std::set<std::string> both = {"game.bin", "game.c10"};
  // The ACL lets user nobody read it, which the mask allows: a new one
  // that lets nobody write too changes no class of the mode.
  auto acl = [](std::uint16_t nobody) {
    return AclValue({{kUserObj, 6, kNoId},
                     {kUser, nobody, 65534},
                     {kGroupObj, 4, kNoId},
                     {kMask, 6, kNoId},
                     {kOther, 4, kNoId}});
  };
  auto set_acl = [&](std::uint16_t nobody) {
    const std::string value = acl(nobody);
    ASSERT_EQ(lsetxattr(image.c_str(), kAccessAcl, value.data(), value.size(), 0), 0);
  };
  std::vector<Change> changes = {
      {"the ACL, in the same second", true, nullptr, [&] { set_acl(6); }, "old image", 0664, both,
       nullptr, [&] { set_acl(4); }, nullptr, true},
      {"the mode, in the same second", true, nullptr, [&] { ASSERT_TRUE(ChmodHere(image, 0600)); },
       "old image", 0600, both, nullptr, nullptr, nullptr, true},
      {"the group, in the same second", true, nullptr,
       [&] { ASSERT_EQ(lchown(image.c_str(), static_cast<uid_t>(-1), 2001), 0); }, "old image",
       0644, both, nullptr, nullptr, nullptr, true},
  };
  // With names traded, the trade itself moves the old image's change time;
  // without, on a file system that cannot trade them, nothing does.
  RunChanges(changes, true, in);
  Options without_exchanges;
  without_exchanges.refused.exchanges = EINVAL;
  RunChanges(changes, true, in, without_exchanges);
}

VORCASK_ON_BOTH_TEMPORARY_FILES(Fault);

}  // namespace
