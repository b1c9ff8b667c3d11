// SPDX-License-Identifier: MIT
// What the end-to-end tests share: the real program run as a child in a
// temporary directory, and a fixture that makes and removes that directory.
//
// VORCASK_PROGRAM names another program to test (vorcask.exe, say), and
// VORCASK_RUNNER a command to start it with (wine).
//
// The tests must be safe when the program is wrong: a run is limited in
// the size of the files it can write, and a test never changes anything
// through a path that the program should have replaced (see ChmodHere).
#ifndef VORCASK_TESTS_E2E_HARNESS_H_
#define VORCASK_TESTS_E2E_HARNESS_H_

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/landlock.h"
#include "e2e/seccomp.h"

namespace vorcask::e2e {

namespace fs = std::filesystem;

inline const std::string kBanner = ".bin to .c10 by quallorn\r\n";
inline const std::string kUsage = "usage: vorcask <file.bin> <start address> <EXEC>\r\n";
inline const std::string kErrorCreate = "error create .c10";
inline const std::string kErrorWrite = "error write .c10";

inline std::string Environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

inline std::string ProgramPath() {
  return fs::absolute(Environment("VORCASK_PROGRAM", VORCASK_PROGRAM)).string();
}

// A Windows build, run under Wine.
inline bool IsWindowsProgram() {
  std::string program = ProgramPath();
  return program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

inline bool HasRunner() {
  return !Environment("VORCASK_RUNNER", "").empty();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A build of the plain POSIX ways alone, as macOS and the BSDs run them:
// no unnamed files, statx, extended attributes or /proc.
#if defined(VORCASK_PLAIN_POSIX)
constexpr bool kPlainPosix = true;
#else
constexpr bool kPlainPosix = false;
#endif

/// The two ways an image is written before it takes its name: an unnamed
/// file (Linux's O_TMPFILE), or a named temporary file beside the image,
/// the one that macOS and every file system without unnamed files use.
/// The suites that make or replace images run once with each.
enum class TemporaryFile { kUnnamed, kNamed };

/// The way the current test's runs take: every Options made while it runs
/// refuses unnamed files when it is kNamed.
inline TemporaryFile& TemporaryFileUnderTest() {
  static TemporaryFile path = TemporaryFile::kUnnamed;
  return path;
}

inline void PrintTo(TemporaryFile path, std::ostream* out) {
  *out << (path == TemporaryFile::kUnnamed ? "an unnamed temporary file"
                                           : "a named temporary file");
}

/// The name of a suite's instance for each way, for GoogleTest.
inline std::string TemporaryFileName(const ::testing::TestParamInfo<TemporaryFile>& info) {
  return info.param == TemporaryFile::kUnnamed ? "Unnamed" : "Named";
}

/// Runs a suite's tests once with each way; the suite's tests are TEST_P.
#define VORCASK_ON_BOTH_TEMPORARY_FILES(suite)                                        \
  INSTANTIATE_TEST_SUITE_P(, suite,                                                   \
                           ::testing::Values(::vorcask::e2e::TemporaryFile::kUnnamed, \
                                             ::vorcask::e2e::TemporaryFile::kNamed),  \
                           ::vorcask::e2e::TemporaryFileName)

/// Skips a test for want of a tool, or fails it where the CI variable is
/// set: CI installs every tool a test needs.
#define VORCASK_SKIP_FOR_WANT_OF(tool_missing)                 \
  do {                                                         \
    if (!::vorcask::e2e::Environment("CI", "").empty()) {      \
      GTEST_FAIL() << (tool_missing) << ", which CI installs"; \
    }                                                          \
    GTEST_SKIP() << (tool_missing);                            \
  } while (false)

/// Where `tool` is on the PATH, or "".
inline std::string Tool(const std::string& tool) {
  std::istringstream path(Environment("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"));
  for (std::string dir; std::getline(path, dir, ':');) {
    std::string at = dir + "/" + tool;
    if (access(at.c_str(), X_OK) == 0) return at;
  }
  return "";
}

inline std::uint64_t ImageLength(std::uint64_t size) {
  return 283 + size + 6 * ((size + 254) / 255);
}

/// The file-size limit of every run that sets none: far above what a case
/// writes, so that a program that runs away fails at once instead of
/// filling the disk.
constexpr rlim_t kFileSizeLimit = rlim_t{1} << 30;

/// How the program is started, beyond its arguments.
struct Options {
  rlim_t file_size_limit = kFileSizeLimit;
  rlim_t address_space_limit = RLIM_INFINITY;
  int ignored_signal = 0;    // ignored when the program starts, as under nohup
  bool reader_gone = false;  // standard output is a pipe with no reader
  mode_t umask = 022;
  /// Who runs it: root hands over to this user and group before the
  /// program starts. -1: whoever runs the test.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  /// A folder made the root of the file system first (as root), or empty;
  /// the directory and the program are then paths within it.
  fs::path root;
  /// The program, when it is not VORCASK_PROGRAM.
  std::string program;
  /// Whether VORCASK_RUNNER's words start it: not for a tool of the
  /// test's own (mkfs.ext4), which is this machine's program.
  bool under_runner = true;
  /// Words that start the program (a tracer, say), before VORCASK_RUNNER's.
  std::vector<std::string> prefix;
  /// Supplementary groups of the user it runs as (root hands them over).
  std::vector<gid_t> groups;
  /// The user and group above are its effective ones only; its real ones
  /// stay root's, as under a set-user-ID wrapper.
  bool effective_only = false;
  /// Variables set in its environment: NAME=value.
  std::vector<std::string> environment;
  /// The system calls it may not make. Unnamed files are refused whenever
  /// the test runs the named temporary file's way.
  Refused refused = {TemporaryFileUnderTest() == TemporaryFile::kNamed};
  /// What it may do to no file (Landlock): LANDLOCK_ACCESS_FS_REMOVE_FILE
  /// lets it make files but remove none, LANDLOCK_ACCESS_FS_WRITE_FILE
  /// make them but not open them to write.
  std::uint64_t forbidden = 0;
  /// How many files it may have open, the standard three included (ulimit
  /// -n), or unlimited.
  rlim_t open_files_limit = RLIM_INFINITY;
  /// A folder mounted over /proc for it alone (as root, in a mount
  /// namespace of its own): a /proc that is no procfs.
  fs::path fake_proc;
  /// A run still going after this long is killed, and counts as hung.
  std::chrono::seconds time_limit{60};
};

struct Result {
  std::string output;  ///< standard output
  std::string error;   ///< standard error
  int status = -1;     ///< the exit status, or -1
  int signal = 0;      ///< the signal that ended the program, or 0
  bool timed_out = false;
};

/// Bytes as a C string literal would show them.
inline std::string Quoted(const std::string& bytes) {
  std::string text = "\"";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += {'\\', c};
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return text + "\"";
}

inline std::ostream& operator<<(std::ostream& out, const Result& r) {
  if (r.timed_out) out << "killed as hung, ";
  if (r.signal != 0) {
    out << "ended by signal " << r.signal << " (" << strsignal(r.signal) << ")";
  } else {
    out << "exit status " << r.status;
  }
  out << ", standard output " << Quoted(r.output);
  if (!r.error.empty()) out << ", standard error " << Quoted(r.error.substr(0, 4000));
  return out;
}

/// Every run of the current test, as its command and its result: printed
/// when the test fails, so that a one-off failure can be read afterwards.
inline std::vector<std::string>& RunLog() {
  static std::vector<std::string> log;
  return log;
}

// The program, running in `directory` with `arguments`.
class Child {
 public:
  Child(const fs::path& directory, const std::vector<std::string>& arguments,
        const Options& options = {})
      : deadline_(std::chrono::steady_clock::now() + options.time_limit) {
    // By the clock that stamps files, so that what the run made can be
    // told from what was there before it.
    clock_gettime(CLOCK_REALTIME_COARSE, &started_);
    std::vector<std::string> command = options.prefix;
    std::istringstream runner(options.under_runner ? Environment("VORCASK_RUNNER", "") : "");
    for (std::string word; runner >> word;) command.push_back(word);
    command.push_back(options.program.empty() ? ProgramPath() : options.program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    for (const std::string& word : command) command_ += (command_.empty() ? "" : " ") + word;
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own, so that a hung run ends with all it started.
      setpgid(0, 0);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      Start(directory, options, argv);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (options.reader_gone) {
      close(out_);
      out_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(-pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  /// When it was started, by the clock that stamps files.
  const timespec& started() const { return started_; }

  bool Running() {
    if (pid_ <= 0 || ended_ || reaped_) return false;
    reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return !reaped_;
  }

  /// Collects the output until the program ends, or kills it at its time
  /// limit: a run that hangs must fail, not stop the suite.
  Result Wait() {
    if (pid_ <= 0) return result_;  // never started
    while (!reaped_) {
      if (std::chrono::steady_clock::now() > deadline_) {
        result_.timed_out = true;
        kill(-pid_, SIGKILL);  // with a tracer, the program too
        waitpid(pid_, &status_, 0);
        break;
      }
      Collect(10);
      reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    }
    reaped_ = true;
    // All that the program wrote is in the pipes now. Whatever it started
    // (wineserver) may hold them open: take what is there, and no more.
    while (Collect(0)) {
    }
    for (int* fd : {&out_, &err_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    ended_ = true;
    result_.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result_.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    std::ostringstream entry;
    entry << command_ << "\n    " << result_;
    RunLog().push_back(entry.str());
    return result_;
  }

 private:
  // In the child: a step that failed, on standard error.
  [[noreturn]] static void Fail(const char* step) {
    std::string text = std::string("e2e: ") + step + ": " + std::strerror(errno) + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) _exit(127);
    _exit(127);
  }

  // In the child: sets up the process as `options` say, then starts the
  // program.
  [[noreturn]] static void Start(const fs::path& directory, const Options& options,
                                 const std::vector<char*>& argv) {
    rlimit size = {options.file_size_limit, options.file_size_limit};
    rlimit memory = {options.address_space_limit, options.address_space_limit};
    rlimit no_core = {0, 0};  // a signal that dumps core leaves no file behind
    // Signals as a shell starts a program with, whatever this test was
    // started with: a background job has SIGINT and SIGQUIT ignored.
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.ignored_signal != 0) signal(options.ignored_signal, SIG_IGN);
    // Wine passes SIGXFSZ on to the process, where no Windows program can
    // catch it; ignored, a write past the limit fails as on a full disk.
    if (IsWindowsProgram()) signal(SIGXFSZ, SIG_IGN);
    umask(options.umask);
    if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_AS, &memory) != 0 ||
        setrlimit(RLIMIT_CORE, &no_core) != 0) {
      Fail("setrlimit");
    }
    for (const std::string& variable : options.environment) {
      std::size_t equals = variable.find('=');
      if (setenv(variable.substr(0, equals).c_str(), variable.c_str() + equals + 1, 1) != 0) {
        Fail("setenv");
      }
    }
    // The mount over /proc stays in the child's namespace: /proc's own
    // mount is made private there first, so that nothing propagates back.
    if (!options.fake_proc.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(options.fake_proc.c_str(), "/proc", nullptr, MS_BIND, nullptr) != 0)) {
      Fail("a fake /proc");
    }
    if (!options.root.empty() && chroot(options.root.c_str()) != 0) Fail("chroot");
    if (chdir(directory.c_str()) != 0) Fail("chdir");
    if (options.uid != static_cast<uid_t>(-1)) {
      const uid_t keep = static_cast<uid_t>(-1);
      const gid_t keep_group = static_cast<gid_t>(-1);
      if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
          (options.effective_only ? setresgid(keep_group, options.gid, keep_group)
                                  : setgid(options.gid)) != 0 ||
          (options.effective_only ? setresuid(keep, options.uid, keep) : setuid(options.uid)) !=
              0) {
        Fail("setuid");
      }
    }
    if (!RefuseCalls(options.refused)) Fail("seccomp");
    // Last, for the steps above open files too. What this process was
    // given beyond the standard three (by ctest, say) is closed, so that
    // the limit counts the program's own files alone.
    if (options.open_files_limit != RLIM_INFINITY) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      rlimit files = {options.open_files_limit, options.open_files_limit};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) Fail("setrlimit");
    }
    if (options.forbidden != 0 && !Forbid(options.forbidden)) Fail("landlock");
    execvp(argv[0], argv.data());
    Fail(argv[0]);
  }

  // Reads what is there to read, waiting up to `milliseconds` for it.
  // False when there was nothing.
  bool Collect(int milliseconds) {
    if (out_ < 0 && err_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      return false;
    }
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, milliseconds) <= 0) return false;
    int* fds[2] = {&out_, &err_};
    std::string* texts[2] = {&result_.output, &result_.error};
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(*fds[i], buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
    return true;
  }

  std::chrono::steady_clock::time_point deadline_;
  timespec started_ = {};
  std::string command_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = 0;
  bool reaped_ = false;  // waited for
  bool ended_ = false;
  Result result_;
};

inline Result RunProgram(const fs::path& directory, const std::vector<std::string>& arguments,
                         const Options& options = {}) {
  return Child(directory, arguments, options).Wait();
}

// The bytes of a small regular file. Anything else, a link included, reads
// as a note of what it is, so that a failure neither waits on a FIFO, nor
// reads what a link leads to, nor prints gigabytes.
inline std::string ReadFile(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_symlink(status)) return "<a symbolic link>";
  if (!fs::is_regular_file(status)) return "<not a regular file>";
  if (fs::file_size(path, error) > (16u << 20)) {
    return "<" + std::to_string(fs::file_size(path, error)) + " bytes>";
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Makes `path` a new file that holds `bytes`. Whatever was there is
/// removed first, never written through: it may be a link the program left.
inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::error_code ignored;
  fs::remove(path, ignored);
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void MakeSparseFile(const fs::path& path, std::uint64_t size) {
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

inline std::string Program(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return bytes;
}

/// The permission bits of what is at `path` itself, a link not followed.
inline mode_t Mode(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/// Changes the mode of what is at `path` itself, never of what a link
/// there leads to: a link to /dev/null that the program failed to replace
/// must not make the test change /dev/null. False for a link.
inline bool ChmodHere(const fs::path& path, mode_t mode) {
  // fchmodat's AT_SYMLINK_NOFOLLOW needs /proc in the C library, which a
  // fresh chroot lacks; the look first serves as well while the program is
  // not running, which is when the cases change modes.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && chmod(path.c_str(), mode) == 0;
}

/// Why an image this user may write but not read cannot be replaced here,
/// or "": its ACL is read through /proc, which a bare chroot lacks.
inline std::string NoProcForWriteOnlyImages() {
  if (IsWindowsProgram() || access("/proc/self/fd", F_OK) == 0) return "";
  return "no /proc here: the ACL of an image this user may not read cannot be read, so it is "
         "refused";
}

/// Why the file system of `path` has no room for `bytes` more, or "".
inline std::string NoRoomFor(const fs::path& path, std::uint64_t bytes) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return "";
  std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  // Room for other users of the disk too.
  if (free >= bytes + bytes / 16 + (std::uint64_t{64} << 20)) return "";
  return "needs " + std::to_string(bytes >> 20) + " MiB of disk, " + path.string() + " has " +
         std::to_string(free >> 20) + " MiB free";
}

/// Whether any user may reach `path`: it, and every folder on the way to
/// it, grants others search (execute) permission.
inline bool OthersCanReach(const fs::path& path) {
  for (fs::path at = fs::absolute(path); at != at.root_path(); at = at.parent_path()) {
    struct stat st;
    if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

/// A file system mounted at `at` for a test, unmounted when the test ends,
/// however it ends.
class Mounted {
 public:
  explicit Mounted(fs::path at) : at_(std::move(at)) {}
  ~Mounted() { Unmount(); }
  /// Unmounts it now, before the test looks at what is left beneath.
  void Unmount() {
    if (!at_.empty()) umount2(at_.c_str(), MNT_DETACH);
    at_.clear();
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  fs::path at_;
};

/// Mounts a tmpfs of `size` bytes ("64k", "8m") at `at`, a folder it
/// makes, for as long as `*mounted` lives; or returns why it cannot, for
/// the test to skip with.
inline std::string MountTmpfs(const fs::path& at, const std::string& size,
                              std::optional<Mounted>* mounted) {
  if (geteuid() != 0) return "mounting a file system takes root";
  std::error_code error;
  fs::create_directory(at, error);
  if (error) return "cannot make " + at.string() + ": " + error.message();
  const std::string options = "size=" + size;
  if (mount("vorcask-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
  mounted->emplace(at);
  return "";
}

/// Makes an ext4 file system of 64 MiB whose times are whole seconds (its
/// inodes of 128 bytes have no room for more) in the file `image`, and
/// mounts it at `at`, a folder it makes, for as long as `*mounted` lives;
/// or returns why it cannot, for the test to skip with. mkfs.ext4 must be
/// there (Tool).
inline std::string MountWholeSecondExt4(const fs::path& image, const fs::path& at,
                                        std::optional<Mounted>* mounted) {
  if (geteuid() != 0) return "mounting a file system takes root";
  std::string why = NoRoomFor(image.parent_path(), 64 << 20);
  if (!why.empty()) return why;
  MakeSparseFile(image, 64 << 20);
  Options mkfs, mount;
  mkfs.program = "mkfs.ext4";
  mount.program = "mount";
  mkfs.under_runner = mount.under_runner = false;
  Result made = RunProgram(image.parent_path(), {"-q", "-F", "-I", "128", image.string()}, mkfs);
  if (made.status != 0) return "cannot make an ext4 file system: " + made.error;
  std::error_code error;
  fs::create_directory(at, error);
  Result done = RunProgram(image.parent_path(), {"-o", "loop", image.string(), at.string()}, mount);
  if (done.status != 0) return "cannot mount a loop device here: " + done.error;
  mounted->emplace(at);
  return "";
}

/// A folder that a test made outside its own (in /dev/shm, say), removed
/// when the test ends, however it ends.
class MadeFolder {
 public:
  explicit MadeFolder(fs::path path) : path_(std::move(path)) {}
  ~MadeFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// The fixture of the end-to-end suites: a directory of the test's own,
/// another for what must not show in it, and the temporary-file way under
/// test, where the suite is instantiated with VORCASK_ON_BOTH_TEMPORARY_FILES.
class Conversion : public ::testing::TestWithParam<TemporaryFile> {
 protected:
  void SetUp() override {
    RunLog().clear();
    const bool both = ::testing::UnitTest::GetInstance()->current_test_info()->value_param();
    TemporaryFileUnderTest() = both ? GetParam() : TemporaryFile::kUnnamed;
    if (Named() && IsWindowsProgram()) GTEST_SKIP() << "Windows has one temporary file's way";
    if (!Named() && both && kPlainPosix)
      GTEST_SKIP() << "a plain POSIX build makes no unnamed file";
    dir_ = MakeTemporaryDirectory("vorcask-e2e-XXXXXX");
    aside_ = MakeTemporaryDirectory("vorcask-e2e-aside-XXXXXX");
    ASSERT_FALSE(dir_.empty() || aside_.empty()) << std::strerror(errno);
  }

  /// Whether the runs of this test make a named temporary file.
  static bool Named() { return TemporaryFileUnderTest() == TemporaryFile::kNamed; }
  void TearDown() override {
    if (HasFailure() && !RunLog().empty()) {
      std::cout << "The runs of this test:\n";
      for (const std::string& run : RunLog()) std::cout << "  " << run << "\n";
    }
    for (const fs::path& dir : {dir_, aside_}) {
      std::error_code ignored;
      if (dir.empty()) continue;
      ChmodHere(dir, 0700);
      fs::remove_all(dir, ignored);
    }
  }

  /// The names in the directory, links and hidden files included, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  /// Why the runs of this test cannot be watched at their temporary file,
  /// or "": an unnamed one is found through /proc/PID/fd, which a chroot or
  /// a container may not have mounted.
  static std::string CannotSeeTheTemporaryFile() {
    if (Named() || IsWindowsProgram() || access("/proc/self/fd", F_OK) == 0) return "";
    return "no /proc here to find the run's unnamed temporary file through";
  }

  /// Waits until the program has written part of the image, and returns the
  /// temporary file's name in dir_ or, for an unnamed file (Linux's
  /// O_TMPFILE), its path under /proc, which starts with '/'; or "" if it
  /// never did. A named file that was there before the run is not it.
  std::string WaitForTemporaryFile(Child& child, const std::string& image,
                                   const fs::path& in = {}) {
    const fs::path folder = in.empty() ? dir_ : in;
    // A short image name is cut to 6 bytes in a temporary name, so that
    // the temporary name fits in 14.
    const std::string prefix = "." + image.substr(0, 6);
    const fs::path fds = "/proc/" + std::to_string(child.pid()) + "/fd";
    const std::string unnamed = (fs::canonical(folder) / "#").string();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child.Running() && std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        struct stat st;
        if (name.compare(0, prefix.size(), prefix) == 0 && name != image &&
            lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            !Before(st.st_ctim, child.started())) {
          return name;
        }
      }
      for (const auto& fd : fs::directory_iterator(fds, error)) {
        std::string target = fs::read_symlink(fd.path(), error).string();
        if (!error && target.compare(0, unnamed.size(), unnamed) == 0 &&
            fs::file_size(fd.path(), error) > 0 && !error) {
          return fd.path().string();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
  }

  /// When the test runs as root, for whom every permission is granted: sets
  /// `options` to run the program as the user nobody instead, and gives
  /// that user the test's directory and all in it. Returns why it cannot,
  /// or "".
  std::string RunAsAnotherUser(Options* options) {
    if (geteuid() != 0) return "";
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) return "there is no user nobody to run the program as";
    std::string why = RunAs(user->pw_uid, user->pw_gid, {}, options);
    if (!why.empty()) return why;
    std::error_code error;
    std::vector<fs::path> paths = {dir_};
    for (const auto& entry : fs::recursive_directory_iterator(dir_, error)) {
      paths.push_back(entry.path());
    }
    for (const fs::path& path : paths) {
      if (lchown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        return "cannot give " + path.string() + " to nobody: " + std::strerror(errno);
      }
    }
    return "";
  }

  /// When the test runs as root: sets `options` to run the program as the
  /// user `uid` with the group `gid` and the supplementary `groups`, which
  /// need not be in the user database. The files stay whose they are.
  /// Returns why it cannot, or "".
  std::string RunAs(uid_t uid, gid_t gid, std::vector<gid_t> groups, Options* options) {
    if (geteuid() != 0) return "running as another user takes root";
    if (IsWindowsProgram()) return "Wine runs only as its prefix's owner, here root";
    if (!OthersCanReach(dir_.parent_path())) {
      return "another user cannot reach " + dir_.parent_path().string();
    }
    // A build folder may be private (mktemp -d): then a copy is run.
    std::string program = ProgramPath();
    if (!OthersCanReach(program)) {
      const fs::path copy = aside_ / fs::path(program).filename();
      std::error_code error;
      if (!fs::exists(copy)) fs::copy_file(program, copy, error);
      if (error || !ChmodHere(aside_, 0711) || !ChmodHere(copy, 0755)) {
        return "cannot copy the program where another user can run it";
      }
      options->program = copy.string();
    }
    options->uid = uid;
    options->gid = gid;
    options->groups = std::move(groups);
    return "";
  }

  fs::path dir_;    ///< where the program runs, and which a test checks
  fs::path aside_;  ///< for what must not show in dir_: logs, copies

 private:
  static bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  static fs::path MakeTemporaryDirectory(const char* pattern) {
    std::string path = (fs::temp_directory_path() / pattern).string();
    return mkdtemp(path.data()) != nullptr ? fs::path(path) : fs::path();
  }
};

}  // namespace vorcask::e2e

#endif  // VORCASK_TESTS_E2E_HARNESS_H_
