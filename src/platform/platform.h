// SPDX-License-Identifier: MIT
// The one seam between vorcask and its operating system. Everything above
// it (the rules, the cassette writer and the driver) is the same on every
// platform; posix.cpp and win32.cpp provide what is declared here, and the
// build picks one of them. pending_image.cpp holds what both share.
//
// Text is a std::string of bytes everywhere. On POSIX these are the bytes
// the system delivers, used unchanged. On Windows they are the UTF-16 text
// of the system in its lossless 8-bit form (UTF-8, with unpaired
// surrogates kept as three-byte sequences), converted back to UTF-16 at
// every call into Windows.
//
// A pending image, from the first call to the last:
//
//   kNone       CreatePendingImage has not succeeded: nothing was made.
//   kOpen       the temporary file exists, open for writing. Where the
//               system has unnamed files (Linux's O_TMPFILE) it has no name
//               at all, so that no ending of the process, SIGKILL included,
//               can leave it behind; elsewhere it has a name beside the
//               image's, starting with a dot, which a signal that ends the
//               process removes (POSIX), or which is marked for deletion
//               until the commit (Windows).
//   kCommitted  CommitImage put it under the image's name, in one step.
//   kAbandoned  CommitImage failed, or AbandonImage ran: it is gone, or,
//               where the system would not remove it (Windows refused the
//               mark), left under its temporary name, never the image's.
//
// kCommitted and kAbandoned are final. The destructor abandons an image
// still open, so that an exception unwinding the stack cleans up too.
// Nothing but the whole image ever shows under the image's name.
#ifndef VORCASK_PLATFORM_PLATFORM_H_
#define VORCASK_PLATFORM_PLATFORM_H_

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
bool OpenInput(const std::string& path, InputFile* input);

/// True when the input is still what it was when it was opened: the same
/// file, size, and modification and change times.
bool InputUnchanged(const InputFile& input);

/// Closes the input and its folder.
void CloseInput(InputFile* input);

/// Reads up to `size` bytes. Returns the count read (0 at the end of the
/// file), or -1 on a read error.
std::int64_t Read(const File& file, std::uint8_t* data, std::size_t size);

/// Writes all `size` bytes, or returns false.
bool WriteAll(const File& file, const std::uint8_t* data, std::size_t size);

/// Closes the file; false when the system reports that pending writes failed.
bool Close(File* file);

/// An image being written; see the states at the top of this file.
struct PendingImage {
  enum class State { kNone, kOpen, kCommitted, kAbandoned };

  PendingImage() = default;
  PendingImage(const PendingImage&) = delete;
  PendingImage& operator=(const PendingImage&) = delete;
  ~PendingImage();

  State state = State::kNone;
  File file;    ///< open for writing while kOpen
  File folder;  ///< the input's folder, borrowed: the image is made in it
  /// A second descriptor of an unnamed file (POSIX), through which it is
  /// given its name at the end, once `file` is closed.
  File held;
  /// The temporary file's name in `folder`; empty while it has none.
  std::string temporary_name;
  std::string name;  ///< the image's name in `folder`
};

/// Creates the temporary file for the image named `path`, which lies in the
/// input's folder. Refuses, making nothing, when the name leads to a
/// directory, to the input itself, or to a file this user may not write,
/// when it could not be replaced by a rename at the end (a mount point; a
/// file of another user's in a sticky folder), or when what a replaced
/// image had cannot be passed on without opening the image to more people.
/// What passes from a replaced image is the platform's (POSIX: the mode,
/// owner and group where allowed, the ACL and the user's extended
/// attributes; Windows: the hidden and system attributes).
bool CreatePendingImage(const std::string& path, const InputFile& input, PendingImage* image);

enum class CommitResult {
  kCommitted,      ///< the image is under its name
  kWriteFailed,    ///< closing the file reported a failed write
  kReplaceFailed,  ///< the name could not be replaced
};

/// Puts the whole image under its name. On failure the temporary file is
/// removed, and the old image, if any, is left as it was.
CommitResult CommitImage(PendingImage* image);

/// Closes and removes the temporary file, and touches nothing else.
void AbandonImage(PendingImage* image);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_PLATFORM_H_
