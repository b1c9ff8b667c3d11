// SPDX-License-Identifier: MIT
// The platform on POSIX systems: paths and arguments are bytes, used as
// delivered; case mapping touches ASCII letters only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"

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

std::string MapAscii(std::string_view text, char from, char to) {
  std::string mapped(text);
  for (char& c : mapped) {
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return mapped;
}

}  // namespace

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

OpenError OpenInput(const std::string& path, File* file, std::uint64_t* size) {
  int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) return OpenError::kCannotOpen;
  struct stat st;
  OpenError error = OpenError::kNone;
  if (fstat(fd, &st) != 0) {
    error = OpenError::kCannotOpen;
  } else if (S_ISDIR(st.st_mode)) {
    error = OpenError::kIsDirectory;
  }
  if (error != OpenError::kNone) {
    close(fd);
    return error;
  }
  file->native = fd;
  *size = static_cast<std::uint64_t>(st.st_size);
  return OpenError::kNone;
}

OpenError CreateOutput(const std::string& path, const File& input, File* file) {
  // Open without O_TRUNC, so that nothing is cut before we know the file
  // is not the input under another name (a symbolic or hard link).
  int fd = OpenRetrying(path, O_RDWR | O_CREAT);
  // An existing file we may write but not read is still ours to replace.
  if (fd < 0 && errno == EACCES) fd = OpenRetrying(path, O_WRONLY);
  if (fd < 0) return OpenError::kCannotOpen;
  struct stat out, in;
  OpenError error = OpenError::kNone;
  if (fstat(fd, &out) != 0 || fstat(Descriptor(input), &in) != 0) {
    error = OpenError::kCannotOpen;
  } else if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    error = OpenError::kSameFile;
  } else if (S_ISREG(out.st_mode) && out.st_size > 0 && ftruncate(fd, 0) != 0) {
    // Devices and pipes are written as they are, like O_TRUNC would.
    error = OpenError::kCannotOpen;
  }
  if (error != OpenError::kNone) {
    close(fd);
    return error;
  }
  file->native = fd;
  return OpenError::kNone;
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

void Remove(const std::string& path) {
  unlink(path.c_str());
}

}  // namespace vorcask::platform
