// SPDX-License-Identifier: MIT
// The one seam between vorcask and its operating system. Everything above
// it (the rules, the cassette writer and the driver) is the same on every
// platform; posix/ and win32/ provide what is declared here, and the build
// picks one of them. The image itself is made through pending_image.h.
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

namespace vorcask::platform {

/// Why a call failed: what the system answered, or what vorcask refused.
enum class Cause : std::uint8_t {
  kNone,
  // What the system answered.
  kNoSuchFile,          ///< the file, or a folder on the way to it, is not there
  kFolder,              ///< a folder where a file was meant
  kNoPermission,        ///< this user may not read, make or replace it
  kNotAFile,            ///< not an ordinary file: a FIFO, a socket, a device
  kDiskFull,            ///< no room left, or the user's quota used up
  kFileSizeLimit,       ///< a write past the file-size limit (ulimit -f), or the file system's
  kHeld,                ///< another program holds the file open (Windows)
  kReadOnlyFileSystem,  ///< the file system takes no writes
  kNameTooLong,         ///< a name or a path longer than the system takes
  kIo,                  ///< the device reported an error
  kNoMemory,            ///< memory could not be had
  kSystem,              ///< anything else: `Failure::code` holds the system's number for it
  // What the run found itself.
  kChanged,    ///< the file changed while vorcask read or looked at it
  kWrongSize,  ///< the input delivered fewer or more bytes than its size
  // What a replace refuses before anything is written (replace_policy.h).
  kNoFileName,     ///< the path ends in a separator: it names no file
  kIsTheInput,     ///< the image's name leads to the input itself
  kMountPoint,     ///< a file is mounted over the image's name
  kFixed,          ///< the image or its folder is immutable or append-only
  kStickyFolder,   ///< another user's file in a sticky folder
  kAclUnreadable,  ///< the old image's ACL cannot be read
  kAclCannotPass,  ///< the old image's ACL names owners the new image cannot keep
  kNoRenames,      ///< the folder lets nothing be renamed over (a sandbox)
  kStream,         ///< the name names a stream of another file (Windows: a colon)
  kNotOnADisk,     ///< a link to a device or a pipe, which no rename replaces (Windows)
  // Which right is missing, where the system tells.
  kReadOnlyFile,     ///< the file is marked read-only (Windows: attrib +r)
  kMayNotReplace,    ///< this user may not write (POSIX) or delete (Windows) the old image
  kMayNotMakeFiles,  ///< this user may not make a file in the image's folder
};
/// The last Cause, for the tests that go through them all.
constexpr Cause kLastCause = Cause::kMayNotMakeFiles;

/// A failure and its cause; no failure at all converts to false.
struct Failure {
  Cause cause = Cause::kNone;
  /// For Cause::kSystem, the system's own number for it (errno, or a Win32
  /// error code), which SystemMessage puts into words.
  std::uint32_t code = 0;
  explicit operator bool() const { return cause != Cause::kNone; }
};

/// The system's own words for one of its error numbers.
std::string SystemMessage(std::uint32_t code);

/// Sets the process up for a run, before anything else. A message that
/// cannot be shown, or a write beyond a file-size limit, must fail like
/// any other write instead of ending the process.
void PrepareProcess();

/// The raw command line, on a system that hands it over as one text for
/// the program to split (Windows' GetCommandLineW); false where the system
/// delivers the arguments split (POSIX's argv).
bool RawCommandLine(std::string* line);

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

/// An open file or folder: a POSIX descriptor or a Windows handle, kept as
/// an integer so that this header needs no system header.
struct File {
  std::intptr_t native = -1;
  bool is_open() const { return native != -1; }
};

/// A moment as the file system records it.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const Timestamp& other) const {
    return seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
  bool operator!=(const Timestamp& other) const { return !(*this == other); }
};

/// A user or a group, numbered as POSIX numbers them.
using Id = std::uint32_t;

/// What the system says of one file, or of what is at one name: which
/// file it is, and what would show if it were changed. One type serves
/// the input, the old image, and the image's name itself; a system fills
/// in what it has, and leaves the rest 0.
struct Snapshot {
  enum class Kind : std::uint8_t { kNothing, kFile, kFolder, kLink, kOther };
  /// The file-system flags a rename depends on, where the system tells
  /// them (Linux's statx).
  enum Flag : std::uint32_t {
    kImmutable = 1u << 0,   ///< chattr +i
    kAppendOnly = 1u << 1,  ///< chattr +a
    kMountRoot = 1u << 2,   ///< a file is mounted over the name
  };
  Kind kind = Kind::kNothing;
  std::uint64_t volume = 0;  ///< POSIX: the device; Windows: the volume serial
  std::uint64_t index = 0;   ///< POSIX: the inode; Windows: the file index
  std::uint64_t size = 0;
  Timestamp modified;
  Timestamp changed;  ///< by any write or change of attributes, even one that puts `modified` back
  std::uint32_t mode = 0;   ///< POSIX: the permission bits, set-ID and sticky bits (07777)
  Id owner = 0;             ///< POSIX
  Id group = 0;             ///< POSIX
  std::uint32_t flags = 0;  ///< Flag bits
};

/// The input, open for reading, and the folder it was found in, opened
/// first: the image is made in that folder, whatever happens to the path
/// that led there during the run.
struct InputFile {
  File file;
  File folder;
  Snapshot seen;  ///< as it was when opened
};

/// Opens an existing ordinary file for reading. Anything else (a
/// directory, a FIFO, a socket, a device) is refused at once, without
/// waiting for it.
bool OpenInput(const std::string& path, InputFile* input, Failure* why);

/// True when nothing was written to the input since it was opened.
bool InputUnchanged(const InputFile& input);

/// Closes the input and its folder.
void CloseInput(InputFile* input);

/// Reads up to `size` bytes. Returns the count read (0 at the end of the
/// file), or -1 on a read error, with *why.
std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size, Failure* why);

/// Writes all `size` bytes, or returns false with *why.
bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size, Failure* why);

/// The folder part of `path` (with its last separator; empty for a bare
/// name) and the name after it, as the platform reads paths.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts SplitPath(std::string_view path);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PLATFORM_H_
