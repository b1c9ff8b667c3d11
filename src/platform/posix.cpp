// SPDX-License-Identifier: MIT
// The platform on POSIX systems: paths and arguments are bytes, used as
// delivered; case mapping touches ASCII letters only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// The signals whose default action ends the process, and which end a run
// from outside: after them the temporary file must not stay behind. (The
// ones a fault raises, such as SIGSEGV, mean a crash.)
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
constexpr mode_t kPermissionBits = 0777;
// The temporary file is made this user's alone, then given its final mode
// at once: made with a wider mode and narrowed later, it could be opened by
// another user in between and read on through that descriptor.
constexpr mode_t kPrivateMode = 0600;
constexpr int kCreateAttempts = 100;

// The temporary file, for the signal handler: unlinkat() is
// async-signal-safe, and allocation is not, so its name waits in a fixed
// buffer, relative to the directory that holds it.
char g_pending_name[NAME_MAX + 1];
int g_pending_directory = -1;
volatile std::sig_atomic_t g_pending = 0;

extern "C" void RemovePendingAndDie(int signal_number) {
  if (g_pending) unlinkat(g_pending_directory, g_pending_name, 0);
  // The default action is back, and the signal is held until the handler
  // returns: then it ends the process, as it would have, so that a shell
  // or make sees it.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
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
  for (int s : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(s, &action, &old) == 0 && old.sa_handler == SIG_IGN) sigaction(s, &old, nullptr);
  }
}

// The mode open(O_CREAT) would give a new file: 0666 less the umask, which
// can only be read by setting it.
mode_t NewFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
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

// True when `st` is the input's file. An overlay shows a lower layer's file
// under its own device number but the same inode, size and times, so those
// together count as the same file too: two files that agree on all four,
// to the nanosecond, are not met in practice.
bool SameFile(const struct stat& st, const InputFile& input) {
  std::array<std::int64_t, 7> record = Record(st);
  if (record[0] == input.record[0] && record[1] == input.record[1]) return true;
  return std::equal(record.begin() + 1, record.end(), input.record.begin() + 1);
}

// With the cleanup signals blocked: closes and removes the temporary file,
// and lets go of its directory.
void RemovePending(PendingImage* image) {
  Close(&image->file);
  unlinkat(Descriptor(image->directory), image->path.c_str(), 0);
  g_pending = 0;
  Close(&image->directory);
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

void ShowWarning(std::string_view line) {
  // One write for the whole line, so that lines of processes sharing the
  // standard error stay whole.
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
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
  // Looked at before it is opened: opening a FIFO releases a writer that
  // waits for a reader, and opening a device can act on it (a serial
  // port's modem lines). The look after opening is the one that counts.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK stays set: it changes nothing for an ordinary file, and a
  // file that only claims to be one (/proc/kmsg) fails at once instead of
  // waiting for ever.
  int fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
  // Both names are taken relative to their directory, held open: however
  // the path that led there changes during the run, the image is renamed,
  // or its temporary file removed, in the directory it was made in.
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  File held;
  held.native = OpenRetrying(directory, O_PATH | O_DIRECTORY);
  if (!held.is_open()) return false;
  int dir = Descriptor(held);

  // The refusals look through a link at the name; a dangling link, or one
  // in a loop, is simply replaced.
  struct stat old;
  bool exists = fstatat(dir, name.c_str(), &old, 0) == 0;
  if (exists ? S_ISDIR(old.st_mode) || SameFile(old, input) ||
                   faccessat(dir, name.c_str(), W_OK, 0) != 0
             : errno != ENOENT && errno != ELOOP) {
    Close(&held);
    return false;
  }
  // A replaced image keeps its permissions; anything else at the name (a
  // link to a device, a FIFO) gives way to a new file's.
  mode_t mode = exists && S_ISREG(old.st_mode) ? old.st_mode & kPermissionBits : NewFileMode();

  SignalsBlocked blocked;
  InstallSignalHandlers();
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    temporary = PendingImagePath("", name, RandomSuffix(attempt));
    do {
      fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                  kPrivateMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Close(&held);
    return false;
  }
  std::memcpy(g_pending_name, temporary.c_str(), temporary.size() + 1);
  g_pending_directory = dir;
  g_pending = 1;
  image->file.native = fd;
  image->directory = held;
  image->path = std::move(temporary);
  image->final_path = std::move(name);
  if (fchmod(fd, mode) != 0) {
    RemovePending(image);
    return false;
  }
  return true;
}

CommitResult CommitImage(PendingImage* image) {
  bool closed = Close(&image->file);
  SignalsBlocked blocked;
  int dir = Descriptor(image->directory);
  if (closed && renameat(dir, image->path.c_str(), dir, image->final_path.c_str()) == 0) {
    g_pending = 0;
    Close(&image->directory);
    return CommitResult::kCommitted;
  }
  RemovePending(image);
  return closed ? CommitResult::kReplaceFailed : CommitResult::kWriteFailed;
}

void AbandonImage(PendingImage* image) {
  SignalsBlocked blocked;
  RemovePending(image);
}

}  // namespace vorcask::platform
