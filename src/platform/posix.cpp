// SPDX-License-Identifier: MIT
// The platform on POSIX systems: paths and arguments are bytes, used as
// delivered; case mapping touches ASCII letters only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask::platform {
namespace {

int Descriptor(const File& file) {
  return static_cast<int>(file.native);
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// its first byte does not start one.
std::size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The signals that end a run from outside, after which the temporary file
// must not stay behind.
constexpr int kCleanupSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr mode_t kPermissionBits = 0777;
constexpr int kCreateAttempts = 100;

// The temporary file's path, for the signal handler: unlink() is
// async-signal-safe, and allocation is not, so it waits in a fixed buffer.
// A path that does not fit could not be opened anyway.
char g_pending_path[PATH_MAX];
volatile std::sig_atomic_t g_pending = 0;

extern "C" void RemovePendingAndDie(int signal_number) {
  if (g_pending) unlink(g_pending_path);
  // SA_RESETHAND has restored the default action, and the signal is held
  // until the handler returns: then it ends the process, as it would have,
  // so that a shell or make sees it.
  raise(signal_number);
}

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCleanupSignals) sigaddset(&set, s);
  return set;
}

// Holds the cleanup signals back while the temporary file and what the
// handler knows of it change together. (sigprocmask fails only on
// arguments that are not valid.)
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set = CleanupSignals();
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Once, with the signals blocked. A signal that was ignored when the
// program started (nohup, a background job) stays ignored.
void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action = {};
  action.sa_handler = RemovePendingAndDie;
  action.sa_mask = CleanupSignals();
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  for (int s : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(s, &action, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(s, &old, nullptr);
  }
}

// Six letters and digits that differ from run to run and from process to
// process; O_EXCL, not chance, keeps two runs apart.
std::string RandomSuffix(int attempt) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                    (static_cast<std::uint64_t>(getpid()) << 40) ^
                    (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15u);
  // splitmix64's finaliser: every input bit moves every output bit.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  std::string suffix(6, ' ');
  for (char& c : suffix) {
    c = kAlphabet[x % (sizeof kAlphabet - 1)];
    x /= sizeof kAlphabet - 1;
  }
  return suffix;
}

// What InputUnchanged compares, and the same-file test reads.
std::array<std::int64_t, 7> Record(const struct stat& st) {
  return {
      static_cast<std::int64_t>(st.st_dev),          static_cast<std::int64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_size),         static_cast<std::int64_t>(st.st_mtim.tv_sec),
      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

bool SameFile(const struct stat& st, const InputFile& input) {
  std::array<std::int64_t, 7> record = Record(st);
  return record[0] == input.record[0] && record[1] == input.record[1];
}

// With the cleanup signals blocked: closes and removes the temporary file.
void RemovePending(PendingImage* image) {
  Close(&image->file);
  unlink(image->path.c_str());
  g_pending = 0;
}

std::string MapAscii(std::string_view text, char from, char to) {
  std::string mapped(text);
  for (char& c : mapped) {
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return mapped;
}

}  // namespace

void PrepareProcess() {
  // A standard output whose reader has gone, and a file-size limit, then
  // make write() fail (EPIPE, EFBIG), as any other failed write does.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

std::vector<std::string> CommandLine(int argc, char** argv) {
  return {argv, argv + argc};
}

void ShowMessage(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string UpperCase(std::string_view text) {
  return MapAscii(text, 'a', 'A');
}
std::string LowerCase(std::string_view text) {
  return MapAscii(text, 'A', 'a');
}

std::string NarrowPerCharacter(std::string_view text) {
  std::string bytes;
  while (!text.empty()) {
    std::size_t length = Utf8SequenceLength(text);
    // ASCII stands for itself; any other character, and any byte that is
    // not valid UTF-8, counts as one character without a one-byte form.
    bytes += length == 1 ? text[0] : '?';
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return bytes;
}

bool OpenInput(const std::string& path, InputFile* input) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  int fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return false;
  }
  input->file.native = fd;
  input->size = static_cast<std::uint64_t>(st.st_size);
  input->record = Record(st);
  return true;
}

bool InputUnchanged(const InputFile& input) {
  struct stat st;
  return fstat(Descriptor(input.file), &st) == 0 && Record(st) == input.record;
}

std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size) {
  for (;;) {
    ssize_t n = read(Descriptor(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(Descriptor(file), data, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Close(File* file) {
  if (!file->is_open()) return true;
  // After EINTR the descriptor is gone on Linux; retrying could close
  // another one. Report it as a failure instead.
  bool ok = close(Descriptor(*file)) == 0;
  file->native = -1;
  return ok;
}

PendingImage::~PendingImage() {
  if (file.is_open()) AbandonImage(this);
}

bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image) {
  struct stat old;
  bool replacing = stat(path.c_str(), &old) == 0;
  if (replacing &&
      (S_ISDIR(old.st_mode) || SameFile(old, input) || access(path.c_str(), W_OK) != 0)) {
    return false;
  }
  std::size_t slash = path.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string_view directory(path.data(), name_at);
  std::string_view name(path.data() + name_at, path.size() - name_at);
  image->final_path = path;

  SignalsBlocked blocked;
  InstallSignalHandlers();
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    temporary = PendingImagePath(directory, name, RandomSuffix(attempt));
    if (temporary.size() >= sizeof g_pending_path) return false;
    fd = OpenRetrying(temporary, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  std::memcpy(g_pending_path, temporary.c_str(), temporary.size() + 1);
  g_pending = 1;
  image->file.native = fd;
  image->path = std::move(temporary);
  // A new image's mode is what open() gave it, 0666 less the umask; a
  // replaced one keeps its own permissions.
  if (replacing && fchmod(fd, old.st_mode & kPermissionBits) != 0) {
    RemovePending(image);
    return false;
  }
  return true;
}

CommitResult CommitImage(PendingImage* image) {
  bool closed = Close(&image->file);
  SignalsBlocked blocked;
  if (closed && rename(image->path.c_str(), image->final_path.c_str()) == 0) {
    g_pending = 0;
    return CommitResult::kCommitted;
  }
  RemovePending(image);
  return closed ? CommitResult::kReplaceFailed : CommitResult::kWriteFailed;
}

void AbandonImage(PendingImage* image) {
  Close(&image->file);
  SignalsBlocked blocked;
  RemovePending(image);
}

}  // namespace vorcask::platform
