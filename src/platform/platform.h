// SPDX-License-Identifier: MIT
// The one seam between vorcask and its operating system. Everything above
// it (the rules, the cassette writer and the driver) is the same on every
// platform; posix.cpp and win32.cpp provide what is declared here, and the
// build picks one of them.
//
// Text is a std::string of bytes everywhere. On POSIX these are the bytes
// the system delivers, used unchanged. On Windows they are the UTF-16 text
// of the system in its lossless 8-bit form (UTF-8, with unpaired
// surrogates kept as three-byte sequences), converted back to UTF-16 at
// every call into Windows.
#ifndef VORCASK_PLATFORM_PLATFORM_H_
#define VORCASK_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorcask::platform {

/// The program's arguments, element 0 being its own name. POSIX takes argv
/// as delivered; Windows ignores it and splits GetCommandLineW.
std::vector<std::string> CommandLine(int argc, char** argv);

/// Shows one message to the user, exactly as given, once. Never fails
/// visibly: there is nowhere left to report a failure to.
void ShowMessage(std::string_view text);

/// The platform's case mappings. Both keep every character the platform
/// does not map, byte for byte.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);

/// One byte per character of `text`, as the platform counts characters:
/// the character's one-byte form, or '?' when it has none.
std::string NarrowPerCharacter(std::string_view text);

/// An open file: a POSIX descriptor or a Windows handle, kept as an integer
/// so that this header needs no system header.
struct File {
  std::intptr_t native = -1;
  bool is_open() const { return native != -1; }
};

enum class OpenError { kNone, kCannotOpen, kIsDirectory, kSameFile };

/// Opens an existing file for reading. A directory is refused.
OpenError OpenInput(const std::string& path, File* file, std::uint64_t* size);

/// Creates `path`, or truncates it if it exists, for writing. Refuses, and
/// changes nothing, when `path` names the same file as `input`.
OpenError CreateOutput(const std::string& path, const File& input, File* file);

/// Reads up to `size` bytes. Returns the count read (0 at the end of the
/// file), or -1 on a read error.
std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size);

/// Writes all `size` bytes, or returns false.
bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size);

/// Closes the file; false when the system reports that pending writes failed.
bool Close(File* file);

/// Removes the file at `path`; used to take away an incomplete image.
void Remove(const std::string& path);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PLATFORM_H_
