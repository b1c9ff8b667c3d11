// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <cstdint>

#include "cassette/cassette.h"
#include "cassette/disk_binary.h"
#include "cassette/run_warnings.h"
#include "driver/reason.h"
#include "platform/pending_image.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "rules/warnings.h"

namespace vorcask {
namespace {

constexpr std::size_t kArgumentCount = 3;
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kShortHelpOption = "-h";
// What Windows users type for help.
constexpr std::string_view kWindowsHelpOption = "/?";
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

// Says on standard error what failed and why, and `more` (a line, or
// nothing), then shows the message. The message has no line ending: the
// lines on standard error come first, so that they stay lines of their own
// where both reach one terminal or one file.
ExitStatus Fail(std::string_view message, std::string_view detail, Step step, std::string_view path,
                const platform::Failure& failure, const std::string& more = "") {
  const std::string reason = ReasonLine(step, path, failure);
  if (!reason.empty()) platform::ShowWarning(reason);
  if (!more.empty()) platform::ShowWarning(more);
  std::string text(message);
  text += detail;
  platform::ShowMessage(text);
  return kExitFailure;
}

// The line that names a temporary file the run could not remove, and why,
// or "" when there is none: it begins with `prefix`, an error's or a
// warning's.
std::string LeftBehind(std::string_view prefix, const platform::PendingImage& image,
                       const std::string& output_path) {
  const std::string& name = image.temporary.left_behind();
  if (name.empty()) return "";
  return ReasonLine(Step::kRemove, platform::SplitPath(output_path).folder + name,
                    image.temporary.left_why(), prefix);
}

// The shells the arguments came through. Where the program splits its raw
// command line itself (Windows), cmd or PowerShell made it; where the
// system hands over the arguments split, a POSIX shell split them.
Shells ShellsOfThisSystem() {
  std::string line;
  return platform::RawCommandLine(&line) ? Shells::kWindows : Shells::kPosix;
}

// What --help adds to the banner: the usage line, what the arguments are,
// the notations with an example quoted as the shells need it, and where
// the manual is.
std::string Help(Shells shells) {
  std::string text(kUsage);
  text +=
      "\r\n"
      "  file.bin       the program's raw bytes, as they go into memory\r\n"
      "  start address  where CLOADM loads its first byte\r\n"
      "  EXEC           where EXEC starts it\r\n"
      "\r\n"
      "The image goes beside the input: game.bin gives game.c10. An address is\r\n"
      "decimal (16384), hexadecimal after $ ($4000) or binary after % (%1010).\r\n";
  if (shells == Shells::kWindows) {
    text +=
        "In cmd:\r\n"
        "\r\n"
        "  vorcask game.bin $4C00 $4C00\r\n"
        "\r\n"
        "In PowerShell, with each $ quoted:\r\n"
        "\r\n"
        "  vorcask game.bin '$4C00' '$4C00'\r\n"
        "\r\n"
        "vorcask.txt, beside vorcask.exe, tells more.\r\n";
  } else {
    text +=
        "Quote a $ from the shell:\r\n"
        "\r\n"
        "  vorcask game.bin '$4C00' '$4C00'\r\n"
        "\r\n"
        "man vorcask tells more.\r\n";
  }
  return text;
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
  const Shells shells = ShellsOfThisSystem();
  const bool asks_for_help =
      arguments.size() == 2 && (arguments[1] == kHelpOption || arguments[1] == kShortHelpOption ||
                                (shells == Shells::kWindows && arguments[1] == kWindowsHelpOption));
  if (asks_for_help) {
    platform::ShowMessage(Help(shells));
    return kExitSuccess;
  }
  if (arguments.size() == 2 && arguments[1] == kVersionOption) {
    platform::ShowMessage(kVersion);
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
  for (const std::string& line : AddressWarnings(arguments[2], arguments[3], shells)) Warn(line);

  platform::InputFile input;
  platform::Failure failure;
  if (!platform::OpenInput(input_path, &input, &failure)) {
    return Fail(kErrorRead, input_path, Step::kRead, input_path, failure);
  }
  tape.name = TapeNameFor(input_path, kPlatformText);
  const std::string output_path = OutputPathFor(input_path, kPlatformText);
  // The memory the conversion needs is had before anything is created.
  ImageBuffer buffer(input.seen.size);
  platform::PendingImage image;
  if (!buffer.ok()) failure = {platform::Cause::kNoMemory};
  if (!buffer.ok() || !platform::CreatePendingImage(output_path, input, &image, &failure)) {
    platform::CloseInput(&input);
    return Fail(kErrorCreate, "", Step::kCreate, output_path, failure,
                LeftBehind(kErrorPrefix, image, output_path));
  }

  FileSink sink(image.file());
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
    const std::string left = LeftBehind(kErrorPrefix, image, output_path);
    if (written == WriteResult::kWriteFailed) {
      return Fail(kErrorWrite, "", Step::kWrite, output_path, sink.failure, left);
    }
    // A read that failed says why; one that delivered too few or too many
    // bytes does not.
    if (!file_source.failure) file_source.failure = {platform::Cause::kWrongSize};
    return Fail(kErrorRead, input_path, Step::kRead, input_path, file_source.failure, left);
  }
  platform::CommitResult committed = platform::CommitImage(&image, &failure);
  platform::CloseInput(&input);
  switch (committed) {
    case platform::CommitResult::kCommitted:
      // The image is in place: memory that runs out for a warning now
      // loses the warning, not the run's success.
      try {
        // A second name of the whole image, where the system let the
        // temporary one be linked to the image's but not removed.
        Warn(LeftBehind(kWarningPrefix, image, output_path));
        for (const std::string& line :
             InputWarnings(input_path, tape.load, input.seen.size, source.scanner())) {
          Warn(line);
        }
      } catch (...) {
      }
      return kExitSuccess;
    case platform::CommitResult::kWriteFailed:
      return Fail(kErrorWrite, "", Step::kWrite, output_path, failure,
                  LeftBehind(kErrorPrefix, image, output_path));
    case platform::CommitResult::kReplaceFailed:
      return Fail(kErrorCreate, "", Step::kCreate, output_path, failure,
                  LeftBehind(kErrorPrefix, image, output_path));
  }
  return Fail(kErrorCreate, "", Step::kCreate, output_path, failure);
}

}  // namespace vorcask
