// SPDX-License-Identifier: MIT
// The process on POSIX: its start, its messages, its text, and the seed of
// its temporary names.
#include "platform/posix/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/files.h"
#include "platform/posix/system.h"
#include "platform/temporary_name.h"
#include "rules/text.h"

#if VORCASK_LINUX
#include <sys/random.h>
#endif

namespace vorcask::platform {

void PrepareProcess() {
  // A standard output whose reader has gone, and a file-size limit, then
  // make write() fail (EPIPE, EFBIG), as any other failed write does.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // Started with a standard descriptor closed, the program would be given
  // it for a file it opens, and a message would go into the input or the
  // image. /dev/null holds the place.
  // One poll tells of all three: POLLNVAL for each that is closed.
  pollfd standard[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(standard, 3, 0) < 0) return;
  for (const pollfd& p : standard) {
    if ((p.revents & POLLNVAL) == 0) continue;
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null >= 0 && null != p.fd) close(null);  // not the lowest free: leave it
  }
}

bool RawCommandLine(std::string*) {
  return false;
}

void ShowMessage(std::string_view text) {
  int interrupted = 0;
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR && ++interrupted < kInterruptions) continue;
    if (n <= 0) return;
    interrupted = 0;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ShowWarning(std::string_view line) {
  // One write for the line and its end, so that lines of processes sharing
  // the standard error stay whole; and nothing allocated, so that a line
  // can be shown when memory has run out.
  static char end_of_line = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end_of_line, 1}};
  iovec* rest = parts;
  int count = 2;
  int interrupted = 0;
  while (count > 0) {
    const ssize_t n = writev(STDERR_FILENO, rest, count);
    if (n < 0 && errno == EINTR && ++interrupted < kInterruptions) continue;
    if (n <= 0) return;
    interrupted = 0;
    auto written = static_cast<std::size_t>(n);
    for (; count > 0 && written >= rest->iov_len; ++rest, --count) written -= rest->iov_len;
    if (count > 0) {
      rest->iov_base = static_cast<char*>(rest->iov_base) + written;
      rest->iov_len -= written;
    }
  }
}

// Bytes as delivered: ASCII letters map, and a tape name has one byte per
// UTF-8 character.
std::string UpperCase(std::string_view text) {
  return AsciiUpperCase(text);
}
std::string LowerCase(std::string_view text) {
  return AsciiLowerCase(text);
}
std::string NarrowPerCharacter(std::string_view text) {
  return NarrowUtf8PerCharacter(text);
}

std::uint64_t NameSeed() {
#if VORCASK_LINUX
  // The kernel's random bytes, in one call: the clock, read through the
  // vDSO, would cost its first use there and two page faults.
  std::uint64_t seed;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    return seed;
#endif
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
         (static_cast<std::uint64_t>(getpid()) << 40);
}

}  // namespace vorcask::platform
