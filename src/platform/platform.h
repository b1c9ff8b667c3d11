// SPDX-License-Identifier: MIT
// The one seam between vorcask and its operating system. Everything above
// it (the rules, the cassette writer and the driver) is the same on every
// platform; posix.cpp and win32.cpp provide what is declared here, and the
// build picks one of them. pending_image.cpp holds the steps of a pending
// image that are the same everywhere, and replace_policy.cpp what a replace
// decides.
//
// Text is a std::string of bytes everywhere. On POSIX these are the bytes
// the system delivers, used unchanged. On Windows they are the UTF-16 text
// of the system in its lossless 8-bit form (UTF-8, with unpaired
// surrogates kept as three-byte sequences), converted back to UTF-16 at
// every call into Windows.
//
// A pending image, from the first call to the last:
//
//   kNone       CreatePendingImage has not succeeded, and nothing was made.
//   kOpen       the temporary file exists, open for writing as `file`.
//               Where the system has unnamed files (Linux's O_TMPFILE) it
//               has no name at all, so that no ending of the process,
//               SIGKILL included, can leave it behind; elsewhere it has a
//               name beside the image's, starting with a dot, which a
//               signal that ends the process removes (POSIX), or which is
//               marked for deletion until the commit (Windows).
//   kCommitted  CommitImage put it under the image's name, in one step.
//   kAbandoned  CreatePendingImage or CommitImage failed after making it,
//               or AbandonImage ran: it is gone, or, where the system would
//               not remove it (Windows refused the mark), left under
//               `temporary_name`, never the image's name.
//
// kCommitted and kAbandoned are final. CommitImage and AbandonImage take
// an image in kOpen only, CreatePendingImage one in kNone: any other call
// is a mistake of the caller's, and asserted. The destructor abandons an
// image still open, so that an exception unwinding the stack cleans up too.
// Nothing but the whole image ever shows under the image's name.
#ifndef VORCASK_PLATFORM_PLATFORM_H_
#define VORCASK_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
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
};

/// What the system says of a file: which file it is, and what would change
/// if it were written.
struct FileIdentity {
  std::uint64_t volume = 0;  ///< POSIX: the device; Windows: the volume serial
  std::uint64_t index = 0;   ///< POSIX: the inode; Windows: the file index
  std::uint64_t size = 0;
  Timestamp modified;
  Timestamp changed;  ///< by any write or change of attributes, even one that puts `modified` back
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
};

/// True when `a` and `b` are one file. A file seen through another mount (an
/// overlay) shows another volume but the same index, size and times; two
/// files that agree on all four, to the nanosecond, are not met in practice.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

/// The input, open for reading, and the folder it was found in, opened
/// first: the image is made in that folder, whatever happens to the path
/// that led there during the run.
struct InputFile {
  File file;
  File folder;
  std::uint64_t size = 0;
  FileIdentity identity;  ///< as it was when opened
};

/// Opens an existing ordinary file for reading. Anything else (a
/// directory, a FIFO, a socket, a device) is refused at once, without
/// waiting for it.
bool OpenInput(const std::string& path, InputFile* input, Failure* why);

/// True when the input is still what it was when it was opened: the same
/// file, size, and modification and change times.
bool InputUnchanged(const InputFile& input);

/// Closes the input and its folder.
void CloseInput(InputFile* input);

/// Reads up to `size` bytes. Returns the count read (0 at the end of the
/// file), or -1 on a read error, with *why.
std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size, Failure* why);

/// Writes all `size` bytes, or returns false with *why.
bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size, Failure* why);

/// An image being written; see the states at the top of this file.
struct PendingImage {
  enum class State { kNone, kOpen, kCommitted, kAbandoned };

  PendingImage();
  PendingImage(const PendingImage&) = delete;
  PendingImage& operator=(const PendingImage&) = delete;
  ~PendingImage();

  State state = State::kNone;
  File file;         ///< open for writing while kOpen
  File folder;       ///< the input's folder, borrowed: the image is made in it
  std::string name;  ///< the image's name in `folder`
  /// The temporary file's name in `folder`; empty while it has none.
  std::string temporary_name;

  /// What only one system keeps of an image (posix.cpp, win32.cpp).
  struct Native;
  struct NativeDeleter {
    void operator()(Native* part) const;
  };
  std::unique_ptr<Native, NativeDeleter> native;
};

/// Creates the temporary file for the image named `path`, which lies in the
/// input's folder. Refuses, making nothing, when the name leads to a
/// directory, to the input itself, or to a file this user may not write,
/// when it could not be replaced by a rename at the end (a mount point; a
/// file of another user's in a sticky folder), or when what a replaced
/// image had cannot be passed on without opening the image to more people
/// (replace_policy.h). What passes from a replaced image is the platform's
/// (POSIX: the mode, owner and group where allowed, the ACL and the user's
/// extended attributes; Windows: the hidden and system attributes).
bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image,
                        Failure* why);

enum class CommitResult {
  kCommitted,      ///< the image is under its name
  kWriteFailed,    ///< the system reported a failed write
  kReplaceFailed,  ///< the name could not be replaced
};

/// Puts the whole image under its name. On failure the temporary file is
/// removed, and the old image, if any, is left as it was: a write that the
/// system still holds back (a network file system's, a Windows remote
/// volume's) is finished, and can fail, before the name is touched. The
/// one exception is on Windows, where the file is closed only once it has
/// its name: nothing is left for that close to write, but should it fail
/// all the same, the result is kWriteFailed with the new image already
/// under its name and the old one gone.
CommitResult CommitImage(PendingImage* image, Failure* why);

/// Closes and removes the temporary file, and touches nothing else.
void AbandonImage(PendingImage* image);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PLATFORM_H_
