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
#ifndef VORCASK_DRIVER_E2E_H_
#define VORCASK_DRIVER_E2E_H_

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  /// Words that start the program (a tracer, say), before VORCASK_RUNNER's.
  std::vector<std::string> prefix;
  /// Variables set in its environment: NAME=value.
  std::vector<std::string> environment;
  /// Opening an unnamed file (O_TMPFILE) fails, as on a file system that
  /// has none: the program must make a named temporary file instead.
  bool no_unnamed_files = false;
  /// Linking a file by its descriptor alone (linkat with AT_EMPTY_PATH)
  /// fails with this errno where not 0: ENOENT, as before Linux 6.10 for a
  /// user without CAP_DAC_READ_SEARCH, or what a sandbox that forbids it
  /// says (EPERM). An unnamed file must then be named through /proc.
  int link_by_descriptor_error = 0;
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

/// Makes the calls that `options` refuses fail, for this process and what
/// it starts. False where it cannot.
inline bool RefuseCalls(const Options& options) {
  if (!options.no_unnamed_files && options.link_by_descriptor_error == 0) return true;
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
  if (kArch == 0) return false;
#endif
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Call `nr` fails with `error` when `bit` is set in its argument number
  // `argument` (counted from 0). Flags are in the low half of an argument,
  // which comes first on these machines.
  auto refuse = [&](std::uint32_t nr, std::uint32_t argument, std::uint32_t bit, int error) {
    const auto at =
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));  // else the next rule
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bit, 0, 1));
    filter.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  };
  // O_TMPFILE, less O_DIRECTORY, is one bit of openat's flags.
  if (options.no_unnamed_files) refuse(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
  if (options.link_by_descriptor_error != 0) {
    refuse(__NR_linkat, 4, AT_EMPTY_PATH, options.link_by_descriptor_error);
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The program, running in `directory` with `arguments`.
class Child {
 public:
  Child(const fs::path& directory, const std::vector<std::string>& arguments,
        const Options& options = {})
      : deadline_(std::chrono::steady_clock::now() + options.time_limit) {
    std::vector<std::string> command = options.prefix;
    std::istringstream runner(Environment("VORCASK_RUNNER", ""));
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
    if (!RefuseCalls(options)) Fail("seccomp");
    if (!options.root.empty() && chroot(options.root.c_str()) != 0) Fail("chroot");
    if (chdir(directory.c_str()) != 0) Fail("chdir");
    if (options.uid != static_cast<uid_t>(-1)) {
      if (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0) {
        Fail("setuid");
      }
    }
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

// Faults to order: the program runs under strace, which logs its system
// calls, and can fail or delay exactly one of them (-e inject=). A case
// first runs the program traced, finds the call it means by what that call
// acts on (a path, a descriptor, a flag), and runs it again with that call
// tampered with. strace does this to the real program, static or not, with
// no seam in it.

/// One system call as strace logged it: pid name(arguments) = result.
struct Call {
  pid_t pid = 0;
  std::string name;                    ///< "openat"
  std::vector<std::string> arguments;  ///< as logged: "3", "\"game.bin\"", "O_RDONLY|O_CLOEXEC"
  std::string result;                  ///< "4", "-1 EIO (Input/output error) (INJECTED)"
  bool finished = false;               ///< false for a call still under way (a delayed one)
  int ordinal = 0;                     ///< its place among the calls of its name: what when= counts

  /// Argument `i`: a string without its quotes, anything else as logged.
  std::string Text(std::size_t i) const {
    if (i >= arguments.size()) return "";
    const std::string& a = arguments[i];
    if (a.empty() || a[0] != '"') return a;
    std::string text;
    for (std::size_t at = 1; at < a.size() && a[at] != '"'; ++at) {
      if (a[at] != '\\' || at + 1 == a.size()) {
        text += a[at];
        continue;
      }
      char c = a[++at];
      static const std::string kLetters = "nrtvfab", kControls = "\n\r\t\v\f\a\b";
      if (kLetters.find(c) != std::string::npos) {
        text += kControls[kLetters.find(c)];
      } else if (c == 'x') {
        text += static_cast<char>(std::stoi(a.substr(at + 1, 2), nullptr, 16));
        at += 2;
      } else if (c >= '0' && c <= '7') {
        std::size_t digits = 1;
        while (digits < 3 && a[at + digits] >= '0' && a[at + digits] <= '7') ++digits;
        text += static_cast<char>(std::stoi(a.substr(at, digits), nullptr, 8));
        at += digits - 1;
      } else {
        text += c;
      }
    }
    return text;
  }
  /// Whether argument `i`, a set of flags, holds `flag`.
  bool HasFlag(std::size_t i, const std::string& flag) const {
    std::istringstream flags(i < arguments.size() ? arguments[i] : "");
    for (std::string f; std::getline(flags, f, '|');) {
      if (f == flag) return true;
    }
    return false;
  }
  /// What it returned: -1 when it failed, or is still under way.
  long Returned() const { return finished ? std::strtol(result.c_str(), nullptr, 0) : -1; }
  /// Whether strace failed or delayed it.
  bool Tampered() const {
    return result.find("(INJECTED)") != std::string::npos ||
           result.find("(DELAYED)") != std::string::npos;
  }
  /// The -e inject= argument for exactly this call: "close:error=EIO:when=5".
  std::string Inject(const std::string& what) const {
    return name + ":" + what + ":when=" + std::to_string(ordinal);
  }
};

inline std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.name << "(";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    out << (i ? ", " : "") << call.arguments[i];
  }
  return out << (call.finished ? ") = " + call.result : " <under way>");
}

/// The calls in a strace log, in order; other lines (signals, the end) are
/// left out.
inline std::vector<Call> ReadTrace(const fs::path& log) {
  std::vector<Call> calls;
  std::map<std::string, int> counts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    Call call;
    std::size_t at = line.find(' ');
    std::size_t open = line.find('(');
    if (at == std::string::npos || open == std::string::npos || open < at) continue;
    call.pid = static_cast<pid_t>(std::atoi(line.c_str()));
    while (at < open && line[at] == ' ') ++at;  // strace pads short pids
    call.name = line.substr(at, open - at);
    if (call.name.empty() || !std::isalpha(static_cast<unsigned char>(call.name[0]))) continue;
    // Arguments end at the parenthesis that closes the call; commas in
    // strings, arrays and structures do not split them.
    int depth = 0;
    bool quoted = false;
    std::string argument;
    for (at = open + 1; at < line.size(); ++at) {
      char c = line[at];
      if (quoted) {
        if (c == '\\' && at + 1 < line.size()) {
          argument += {c, line[++at]};
          continue;
        }
        if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (c == ')' || (c == ',' && depth == 0)) {
        if (!argument.empty() || c == ',') call.arguments.push_back(argument);
        argument.clear();
        if (c == ')') break;
        if (at + 1 < line.size() && line[at + 1] == ' ') ++at;
        continue;
      }
      argument += c;
    }
    if (at == line.size() && !argument.empty()) call.arguments.push_back(argument);
    std::size_t equals = line.find("= ", at);
    call.finished = at < line.size() && equals != std::string::npos;
    if (call.finished) call.result = line.substr(equals + 2);
    call.ordinal = ++counts[call.name];
    calls.push_back(call);
  }
  return calls;
}

/// The first call for which `match` holds, after `after` if that is given;
/// or nullptr.
template <typename Match>
const Call* Find(const std::vector<Call>& calls, Match match, const Call* after = nullptr) {
  for (const Call& call : calls) {
    if (after != nullptr && &call <= after) continue;
    if (match(call)) return &call;
  }
  return nullptr;
}

/// Why strace cannot be used here, or "".
inline std::string NoStrace() {
  if (IsWindowsProgram() || HasRunner()) return "strace sees the system calls of a program alone";
  std::istringstream path(Environment("PATH", "/usr/bin:/bin"));
  for (std::string dir; std::getline(path, dir, ':');) {
    if (access((fs::path(dir) / "strace").c_str(), X_OK) == 0) return "";
  }
  return "strace is not installed (Debian: strace): no fault can be injected";
}

/// `options`, with the program run under strace: every call it makes is
/// logged to `log`, and `inject` (a -e inject= argument, or "") tampers with
/// one of them.
inline Options UnderStrace(const fs::path& log, const std::string& inject = "",
                           Options options = {}) {
  options.prefix = {"strace", "-f", "-qq", "-o", log.string()};
  // LeakSanitizer cannot work in a traced process, and says so by failing.
  if (kSanitized) options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (!inject.empty()) options.prefix.insert(options.prefix.end(), {"-e", "inject=" + inject});
  options.prefix.push_back("--");
  return options;
}

/// Whether the program is held in `meant`, a call that strace delays: it
/// is the last call logged (strace logs a call on entry, and its result
/// when it returns, or, with delay_exit, as the delay begins).
inline bool Held(const std::vector<Call>& calls, const Call& meant) {
  return !calls.empty() && calls.back().name == meant.name && calls.back().ordinal == meant.ordinal;
}

/// Waits until the program is held in `meant`; returns it as logged, or a
/// call without a name if the program ended first, or after 30 s.
inline Call WaitUntilHeld(Child& child, const fs::path& log, const Call& meant) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = child.Running();
    const std::vector<Call> calls = ReadTrace(log);
    if (Held(calls, meant)) return calls.back();
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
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

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    RunLog().clear();
    dir_ = MakeTemporaryDirectory("vorcask-e2e-XXXXXX");
    aside_ = MakeTemporaryDirectory("vorcask-e2e-aside-XXXXXX");
    ASSERT_FALSE(dir_.empty() || aside_.empty()) << std::strerror(errno);
  }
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

  /// Waits until the program has written part of the image, and returns the
  /// temporary file's name in dir_ or, for an unnamed file (Linux's
  /// O_TMPFILE), its path under /proc, which starts with '/'; or "" if it
  /// never did.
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
        if (name.compare(0, prefix.size(), prefix) == 0 && name != image &&
            fs::file_size(entry.path(), error) > 0 && !error) {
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
    if (IsWindowsProgram()) return "Wine runs only as its prefix's owner, here root";
    const passwd* user = getpwnam("nobody");
    if (user == nullptr) return "there is no user nobody to run the program as";
    if (!OthersCanReach(dir_.parent_path())) {
      return "the user nobody cannot reach " + dir_.parent_path().string();
    }
    // A build folder may be private (mktemp -d): then a copy is run.
    std::string program = ProgramPath();
    if (!OthersCanReach(program)) {
      const fs::path copy = aside_ / fs::path(program).filename();
      std::error_code error;
      fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error);
      if (error || !ChmodHere(aside_, 0711) || !ChmodHere(copy, 0755)) {
        return "cannot copy the program where nobody can run it";
      }
      options->program = copy.string();
    }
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
    options->uid = user->pw_uid;
    options->gid = user->pw_gid;
    return "";
  }

  fs::path dir_;    ///< where the program runs, and which a test checks
  fs::path aside_;  ///< for what must not show in dir_: logs, copies

 private:
  static fs::path MakeTemporaryDirectory(const char* pattern) {
    std::string path = (fs::temp_directory_path() / pattern).string();
    return mkdtemp(path.data()) != nullptr ? fs::path(path) : fs::path();
  }
};

}  // namespace vorcask::e2e

#endif  // VORCASK_DRIVER_E2E_H_
