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

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorcask::platform {

/// Sets the process up for a run, before anything else. A message that
/// cannot be shown, or a write beyond a file-size limit, must fail like
/// any other write instead of ending the process.
void PrepareProcess();

/// The program's arguments, element 0 being its own name. POSIX takes argv
/// as delivered; Windows ignores it and splits GetCommandLineW.
std::vector<std::string> CommandLine(int argc, char** argv);

/// Shows one message to the user, exactly as given, once. Never fails
/// visibly: there is nowhere left to report a failure to.
void ShowMessage(std::string_view text);

/// Shows one warning on the standard error, as a line: `line` and the
/// platform's line ending. Never in a message box, and nowhere when there
/// is no standard error. Never fails visibly, like ShowMessage.
void ShowWarning(std::string_view line);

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

/// The input, open for reading.
struct InputFile {
  File file;
  std::uint64_t size = 0;
  /// What the system recorded of the file when it was opened (on POSIX its
  /// device, inode, size and times), for InputUnchanged and the same-file
  /// test of CreatePendingImage.
  std::array<std::int64_t, 7> record = {};
};

/// Opens an existing ordinary file for reading. Anything else (a
/// directory, a FIFO, a socket, a device) is refused at once, without
/// waiting for it.
bool OpenInput(const std::string& path, InputFile* input);

/// True when the input is still what it was when it was opened: the same
/// size, and on POSIX the same modification and change times. (On Windows
/// the input's share mode keeps every writer out.)
bool InputUnchanged(const InputFile& input);

/// Reads up to `size` bytes. Returns the count read (0 at the end of the
/// file), or -1 on a read error.
std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size);

/// Writes all `size` bytes, or returns false.
bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size);

/// Closes the file; false when the system reports that pending writes failed.
bool Close(File* file);

/// An image being written: a new file under a temporary name in the
/// directory of the image's name, which it replaces in one step when it is
/// committed, or which is removed when it is abandoned. Nothing in between
/// ever shows under the image's name, and a signal (a console control
/// event on Windows) that ends the process removes the temporary file.
struct PendingImage {
  PendingImage() = default;
  PendingImage(const PendingImage&) = delete;
  PendingImage& operator=(const PendingImage&) = delete;
  /// Abandons the image if it was neither committed nor abandoned.
  ~PendingImage();

  File file;  ///< open for writing
  /// Where the platform holds the image's directory open (POSIX), `path`
  /// and `final_path` are names within it; otherwise they are paths.
  File directory;
  std::string path;        ///< the temporary file
  std::string final_path;  ///< the name it replaces
};

/// Creates the temporary file for an image to be named `path`. Refuses,
/// creating nothing, when `path` leads to a directory, to a file this user
/// may not write, or to the input itself, or when no new file can be made
/// in its directory. A replaced image's permissions (Windows: its hidden
/// and system attributes) pass to the new one.
bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image);

enum class CommitResult {
  kCommitted,      ///< the image is under its name
  kWriteFailed,    ///< closing the file reported a failed write
  kReplaceFailed,  ///< the name could not be replaced
};

/// Closes the file and renames it over its name. On failure the temporary
/// file is removed, and the old image, if any, is left as it was. (Windows
/// renames through the open handle, then closes it: a close that failed
/// after that would be reported, with the new image already in place.)
CommitResult CommitImage(PendingImage* image);

/// Closes and removes the temporary file, and touches nothing else.
void AbandonImage(PendingImage* image);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PLATFORM_H_
