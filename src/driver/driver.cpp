// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include <cstdint>

#include "cassette/cassette.h"
#include "platform/platform.h"
#include "rules/rules.h"

namespace vorcask {
namespace {

constexpr std::size_t kArgumentCount = 3;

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
  platform::ShowMessage(std::string(message) + std::string(detail));
  return kExitFailure;
}

}  // namespace

ExitStatus Run(const std::vector<std::string>& arguments) {
  platform::ShowMessage(kBanner);
  if (arguments.size() != kArgumentCount + 1) {
    platform::ShowMessage(kUsage);
    return kExitUsage;
  }
  const std::string& input_path = arguments[1];
  Address load = AddressFrom(arguments[2]);
  Address exec = AddressFrom(arguments[3]);

  platform::File input;
  std::uint64_t input_size = 0;
  if (platform::OpenInput(input_path, &input, &input_size) != platform::OpenError::kNone) {
    return Fail(kErrorRead, input_path);
  }
  std::string output_path = OutputPathFor(input_path);
  platform::File output;
  if (platform::CreateOutput(output_path, input, &output) != platform::OpenError::kNone) {
    platform::Close(&input);
    return Fail(kErrorCreate);
  }

  FileSink sink(output);
  FileSource source(input);
  WriteResult result =
      WriteCassetteImage(sink, source, input_size, TapeNameFor(input_path), exec, load);
  bool closed = platform::Close(&output);
  platform::Close(&input);
  if (result == WriteResult::kOk && closed) return kExitSuccess;

  // Never leave a damaged image behind: a loader would take it for whole.
  platform::Remove(output_path);
  if (result == WriteResult::kReadFailed) return Fail(kErrorRead, input_path);
  return Fail(kErrorWrite);
}

}  // namespace vorcask
