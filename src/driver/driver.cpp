// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <cstdint>

#include "cassette/cassette.h"
#include "cassette/disk_binary.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "rules/warnings.h"

namespace vorcask {
namespace {

constexpr std::size_t kArgumentCount = 3;
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";
// The build gives the version, from the project's one statement of it.
constexpr std::string_view kVersion = "vorcask " VORCASK_VERSION "\r\n";

// The rules' view of the platform's characters.
constexpr TextMapping kPlatformText = {platform::UpperCase, platform::LowerCase,
                                       platform::NarrowPerCharacter};

class FileSink : public ByteSink {
 public:
  explicit FileSink(const platform::File& file) : file_(file) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    return platform::WriteAll(file_, data, size, &failure);
  }
  platform::Failure failure;

 private:
  const platform::File& file_;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(const platform::File& file) : file_(file) {}
  std::int64_t Read(std::uint8_t* data, std::size_t size) override {
    return platform::Read(file_, data, size, &failure);
  }
  platform::Failure failure;

 private:
  const platform::File& file_;
};

// Why, in words, for the line on standard error that follows a message.
std::string Reason(const platform::Failure& failure) {
  using platform::Cause;
  switch (failure.cause) {
    case Cause::kNone:
      return "";
    case Cause::kNoSuchFile:
      return "there is no such file";
    case Cause::kFolder:
      return "it is a folder";
    case Cause::kNoPermission:
      return "permission denied";
    case Cause::kNotAFile:
      return "it is not an ordinary file";
    case Cause::kDiskFull:
      return "the disk is full";
    case Cause::kFileSizeLimit:
      return "the file-size limit is reached";
    case Cause::kHeld:
      return "another program holds it open";
    case Cause::kReadOnlyFileSystem:
      return "the file system is read-only";
    case Cause::kNameTooLong:
      return "the name is too long";
    case Cause::kIo:
      return "an input/output error";
    case Cause::kNoMemory:
      return "there is not enough memory";
    case Cause::kSystem:
      return platform::SystemMessage(failure.code);
    case Cause::kChanged:
      return "it changed during the run";
    case Cause::kWrongSize:
      return "it held fewer or more bytes than its size";
    case Cause::kNoFileName:
      return "the path names no file";
    case Cause::kIsTheInput:
      return "that name is the input itself";
    case Cause::kMountPoint:
      return "a file is mounted over that name";
    case Cause::kFixed:
      return "it or its folder is immutable or append-only";
    case Cause::kStickyFolder:
      return "it is another user's, in a sticky folder";
    case Cause::kAclUnreadable:
      return "its ACL cannot be read";
    case Cause::kAclCannotPass:
      return "its ACL cannot pass on to a new owner or group";
    case Cause::kNoRenames:
      return "nothing may be renamed in its folder";
    case Cause::kStream:
      return "the name names a stream of another file";
    case Cause::kNotOnADisk:
      return "it leads to a device or a pipe";
  }
  return "";
}

// Shows the message, and on standard error what failed and why.
ExitStatus Fail(std::string_view message, std::string_view detail, std::string_view what,
                std::string_view path, const platform::Failure& failure) {
  std::string text(message);
  text += detail;
  platform::ShowMessage(text);
  std::string reason = Reason(failure);
  if (!reason.empty()) {
    platform::ShowWarning("vorcask: cannot " + std::string(what) + " " + Quoted(path) + ": " +
                          reason);
  }
  return kExitFailure;
}

void Warn(const std::string& line) {
  if (!line.empty()) platform::ShowWarning(line);
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::string line;
  if (platform::RawCommandLine(&line)) return SplitCommandLine(line);
  return {argv, argv + argc};
}

ExitStatus Run(const std::vector<std::string>& arguments) {
  platform::ShowMessage(kBanner);
  if (arguments.size() == 2 && (arguments[1] == kHelpOption || arguments[1] == kVersionOption)) {
    platform::ShowMessage(arguments[1] == kHelpOption ? kUsage : kVersion);
    return kExitSuccess;
  }
  if (arguments.size() != kArgumentCount + 1) {
    platform::ShowMessage(kUsage);
    return kExitUsage;
  }
  const std::string& input_path = arguments[1];
  TapeFile tape;
  tape.load = AddressFrom(arguments[2]);
  tape.exec = AddressFrom(arguments[3]);
  Warn(AddressWarning("start address", arguments[2]));
  Warn(AddressWarning("exec address", arguments[3]));

  platform::InputFile input;
  platform::Failure failure;
  if (!platform::OpenInput(input_path, &input, &failure)) {
    return Fail(kErrorRead, input_path, "read", input_path, failure);
  }
  tape.name = TapeNameFor(input_path, kPlatformText);
  const std::string output_path = OutputPathFor(input_path, kPlatformText);
  // The memory the conversion needs is had before anything is created.
  ImageBuffer buffer(input.size);
  platform::PendingImage image;
  if (!buffer.ok()) failure = {platform::Cause::kNoMemory};
  if (!buffer.ok() || !platform::CreatePendingImage(output_path, input, &image, &failure)) {
    platform::CloseInput(&input);
    return Fail(kErrorCreate, "", "make", output_path, failure);
  }

  FileSink sink(image.file);
  FileSource file_source(input.file);
  DiskBinaryWatch source(file_source);
  WriteResult written = WriteCassetteImage(buffer, sink, source, tape);
  // An input rewritten during the run could give an image of neither
  // version, even when every read delivered what was asked.
  if (written == WriteResult::kOk && !platform::InputUnchanged(input)) {
    written = WriteResult::kReadFailed;
    file_source.failure = {platform::Cause::kChanged};
  }
  if (written != WriteResult::kOk) {
    platform::AbandonImage(&image);
    platform::CloseInput(&input);
    if (written == WriteResult::kWriteFailed) {
      return Fail(kErrorWrite, "", "write", output_path, sink.failure);
    }
    // A read that failed says why; one that delivered too few or too many
    // bytes does not.
    if (!file_source.failure) file_source.failure = {platform::Cause::kWrongSize};
    return Fail(kErrorRead, input_path, "read", input_path, file_source.failure);
  }
  platform::CommitResult committed = platform::CommitImage(&image, &failure);
  platform::CloseInput(&input);
  switch (committed) {
    case platform::CommitResult::kCommitted: {
      const DiskBinaryScanner& disk = source.scanner();
      if (disk.Complete()) Warn(DiskBinaryWarning(input_path, disk.segments(), disk.exec()));
      return kExitSuccess;
    }
    case platform::CommitResult::kWriteFailed:
      return Fail(kErrorWrite, "", "write", output_path, failure);
    case platform::CommitResult::kReplaceFailed:
      return Fail(kErrorCreate, "", "make", output_path, failure);
  }
  return Fail(kErrorCreate, "", "make", output_path, failure);
}

}  // namespace vorcask
