// SPDX-License-Identifier: MIT
// What the end-to-end tests share: the real program run as a child in a
// temporary directory, and a fixture that makes and removes that directory.
//
// VORCASK_PROGRAM names another program to test (vorcask.exe, say), and
// VORCASK_RUNNER a command to start it with (wine).
#ifndef VORCASK_DRIVER_E2E_H_
#define VORCASK_DRIVER_E2E_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A Windows build, run under Wine.
inline bool IsWindowsProgram() {
  std::string program = Environment("VORCASK_PROGRAM", VORCASK_PROGRAM);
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

/// How the program is started, beyond its arguments.
struct Options {
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;
  int ignored_signal = 0;    // ignored when the program starts, as under nohup
  bool reader_gone = false;  // standard output is a pipe with no reader
  mode_t umask = 022;
};

struct Result {
  std::string output;
  int status = -1;  // the exit status, or -1
  int signal = 0;   // the signal that ended the program, or 0
  bool timed_out = false;
};

// The program, running in `directory` with `arguments`.
class Child {
 public:
  Child(const fs::path& directory, const std::vector<std::string>& arguments,
        const Options& options = {}) {
    std::vector<std::string> command;
    std::istringstream runner(Environment("VORCASK_RUNNER", ""));
    for (std::string word; runner >> word;) command.push_back(word);
    command.push_back(fs::absolute(Environment("VORCASK_PROGRAM", VORCASK_PROGRAM)).string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      rlimit size = {options.file_size_limit, options.file_size_limit};
      rlimit memory = {options.address_space_limit, options.address_space_limit};
      if (options.ignored_signal != 0) signal(options.ignored_signal, SIG_IGN);
      // Wine passes SIGXFSZ on to the process, where no Windows program can
      // catch it; ignored, a write past the limit fails as on a full disk.
      if (options.file_size_limit != RLIM_INFINITY && IsWindowsProgram()) signal(SIGXFSZ, SIG_IGN);
      umask(options.umask);
      rlimit no_core = {0, 0};  // a signal that dumps core leaves no file behind
      if (setrlimit(RLIMIT_FSIZE, &size) == 0 && setrlimit(RLIMIT_AS, &memory) == 0 &&
          setrlimit(RLIMIT_CORE, &no_core) == 0 && chdir(directory.c_str()) == 0) {
        execvp(argv[0], argv.data());
      }
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (options.reader_gone) {
      close(out_);
      out_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }

  bool Running() {
    int status;
    return pid_ > 0 && !ended_ && waitpid(pid_, &status, WNOHANG) == 0;
  }

  /// Collects the output until the program ends, or kills it after a
  /// minute: a run that hangs must fail, not stop the suite.
  Result Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    for (;;) {
      if (out_ >= 0) {
        pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
          char buffer[4096];
          ssize_t n = read(out_, buffer, sizeof buffer);
          if (n > 0) result_.output.append(buffer, static_cast<std::size_t>(n));
          if (n > 0) continue;
          close(out_);
          out_ = -1;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        result_.timed_out = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
    }
    if (out_ >= 0) {
      char buffer[4096];
      for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) {
        result_.output.append(buffer, static_cast<std::size_t>(n));
      }
      close(out_);
      out_ = -1;
    }
    ended_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  Result result_;
};

inline Result RunProgram(const fs::path& directory, const std::vector<std::string>& arguments,
                         const Options& options = {}) {
  return Child(directory, arguments, options).Wait();
}

// The bytes of a small regular file. Anything else reads as a note of what
// it is, so that a failure neither waits on a FIFO nor prints gigabytes.
inline std::string ReadFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return "<not a regular file>";
  if (fs::file_size(path, error) > (16u << 20)) {
    return "<" + std::to_string(fs::file_size(path, error)) + " bytes>";
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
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

inline mode_t Mode(const fs::path& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorcask-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  /// The names in the directory, links and hidden files included, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  /// Waits until the program has made its temporary file for `image` and
  /// begun to write it; returns the file's name, or "" if it never did.
  // Waits until the program has written part of the image, and returns the
  // temporary file's name in dir_ or, for an unnamed file (Linux's
  // O_TMPFILE), its path under /proc, which starts with '/'.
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

  fs::path dir_;
};

}  // namespace vorcask::e2e

#endif  // VORCASK_DRIVER_E2E_H_
