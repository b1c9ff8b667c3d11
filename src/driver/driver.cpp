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

class FileSink : public ByteSink {
 public:
  explicit FileSink(const platform::File& file) : file_(file) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    return platform::WriteAll(file_, data, size);
  }

 private:
  const platform::File& file_;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(const platform::File& file) : file_(file) {}
  std::int64_t Read(std::uint8_t* data, std::size_t size) override {
    return platform::Read(file_, data, size);
  }

 private:
  const platform::File& file_;
};

ExitStatus Fail(std::string_view message, std::string_view detail = {}) {
  std::string text(message);
  text += detail;
  platform::ShowMessage(text);
  return kExitFailure;
}

void Warn(const std::string& line) {
  if (!line.empty()) platform::ShowWarning(line);
}

}  // namespace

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
  if (!platform::OpenInput(input_path, &input)) return Fail(kErrorRead, input_path);
  tape.name = TapeNameFor(input_path);
  // The memory the conversion needs is had before anything is created.
  ImageBuffer buffer(input.size);
  platform::PendingImage image;
  if (!buffer.ok() || !platform::CreatePendingImage(OutputPathFor(input_path), input, &image)) {
    platform::CloseInput(&input);
    return Fail(kErrorCreate);
  }

  FileSink sink(image.file);
  FileSource file_source(input.file);
  DiskBinaryWatch source(file_source);
  WriteResult written = WriteCassetteImage(buffer, sink, source, tape);
  // An input rewritten during the run could give an image of neither
  // version, even when every read delivered what was asked.
  if (written == WriteResult::kOk && !platform::InputUnchanged(input)) {
    written = WriteResult::kReadFailed;
  }
  if (written != WriteResult::kOk) {
    platform::AbandonImage(&image);
    platform::CloseInput(&input);
    return written == WriteResult::kReadFailed ? Fail(kErrorRead, input_path) : Fail(kErrorWrite);
  }
  platform::CommitResult committed = platform::CommitImage(&image);
  platform::CloseInput(&input);
  switch (committed) {
    case platform::CommitResult::kCommitted: {
      const DiskBinaryScanner& disk = source.scanner();
      if (disk.Complete()) Warn(DiskBinaryWarning(input_path, disk.segments(), disk.exec()));
      return kExitSuccess;
    }
    case platform::CommitResult::kWriteFailed:
      return Fail(kErrorWrite);
    case platform::CommitResult::kReplaceFailed:
      return Fail(kErrorCreate);
  }
  return Fail(kErrorCreate);
}

}  // namespace vorcask
