// SPDX-License-Identifier: MIT
// The WebAssembly module's entry: the command line's conversion, run in the
// module's memory for the page's script (web/vorcask.js). The module imports
// nothing. The script puts the input, its file name and the two address
// texts into the module's memory, calls vorcask_convert, and reads the
// image, the output name and the warnings out of it.
//
// Every value crosses as a 32-bit number: the script reads each one
// unsigned, as an address or size past 2 GiB is a large number, not a
// negative one. Nothing is freed: the script makes a new instance of the
// module for each conversion, so that the memory of a large one goes with
// it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "cassette/cassette.h"
#include "cassette/disk_binary.h"
#include "cassette/run_warnings.h"
#include "rules/rules.h"
#include "rules/text.h"
#include "rules/warnings.h"

#define VORCASK_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace vorcask {
namespace {

enum Status : std::uint32_t {
  kNoMemory = 0,
  kConverted = 1,
  /// The image came out otherwise than its length said: a mistake of
  /// vorcask's.
  kFailed = 2,
};

/// What vorcask_convert gives, laid out as the script reads it: seven
/// unsigned 32-bit numbers.
struct Conversion {
  Status status;
  const std::uint8_t* image;
  std::uint32_t image_size;
  const char* name;  ///< the output name, UTF-8
  std::uint32_t name_size;
  const char* warnings;  ///< the warning lines, UTF-8, each ending in '\n'
  std::uint32_t warnings_size;
};
static_assert(sizeof(Conversion) == 7 * sizeof(std::uint32_t), "the layout the script reads");

// The one conversion of this instance.
Conversion conversion;
std::string output_name;
std::string warning_lines;

/// The input, already in memory.
class InputSource : public ByteSource {
 public:
  InputSource(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  std::int64_t Read(std::uint8_t* out, std::size_t size) override {
    std::size_t n = size < left_ ? size : left_;
    std::memcpy(out, data_, n);
    data_ += n;
    left_ -= n;
    return static_cast<std::int64_t>(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

/// The image, into memory of exactly its length.
class ImageSink : public ByteSink {
 public:
  ImageSink(std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    if (size > left_) return false;
    std::memcpy(data_, data, size);
    data_ += size;
    left_ -= size;
    return true;
  }
  bool Full() const { return left_ == 0; }

 private:
  std::uint8_t* data_;
  std::size_t left_;
};

std::string_view Text(const char* data, std::uint32_t size) {
  return {data, size};
}

}  // namespace

/// `size` bytes of the module's memory for the script to fill, or 0 when
/// the memory cannot be had.
VORCASK_EXPORT(vorcask_allocate) void* Allocate(std::uint32_t size) {
  return std::malloc(size == 0 ? 1 : size);
}

/// Converts the input as `vorcask NAME START EXEC` does, with the advice
/// of a page's fields (no quoting), and returns where the Conversion is.
VORCASK_EXPORT(vorcask_convert)
const Conversion* Convert(const std::uint8_t* input, std::uint32_t input_size, const char* name,
                          std::uint32_t name_size, const char* start, std::uint32_t start_size,
                          const char* exec, std::uint32_t exec_size) {
  const std::string_view input_name = Text(name, name_size);
  const std::string_view start_text = Text(start, start_size);
  const std::string_view exec_text = Text(exec, exec_size);
  conversion = {};  // kNoMemory until the image is made
  warning_lines.clear();
  for (const std::string& line : AddressWarnings(start_text, exec_text, Shells::kNone)) {
    warning_lines += line + '\n';
  }
  TapeFile tape;
  tape.name = TapeNameFor(input_name, kUtf8Text);
  tape.load = AddressFrom(start_text);
  tape.exec = AddressFrom(exec_text);

  const std::uint64_t image_length = ImageLength(input_size);
  if (image_length > UINT32_MAX) return &conversion;
  const auto image_size = static_cast<std::size_t>(image_length);
  ImageBuffer buffer(input_size);
  auto* image = static_cast<std::uint8_t*>(std::malloc(image_size));
  if (!buffer.ok() || image == nullptr) return &conversion;
  InputSource input_source(input, input_size);
  DiskBinaryWatch source(input_source);
  ImageSink sink(image, image_size);
  if (WriteCassetteImage(buffer, sink, source, tape) != WriteResult::kOk || !sink.Full()) {
    conversion.status = kFailed;
    return &conversion;
  }
  for (const std::string& line :
       InputWarnings(input_name, tape.load, input_size, source.scanner())) {
    warning_lines += line + '\n';
  }
  output_name = OutputPathFor(input_name, kUtf8Text);

  conversion.status = kConverted;
  conversion.image = image;
  conversion.image_size = static_cast<std::uint32_t>(image_size);
  conversion.name = output_name.data();
  conversion.name_size = static_cast<std::uint32_t>(output_name.size());
  conversion.warnings = warning_lines.data();
  conversion.warnings_size = static_cast<std::uint32_t>(warning_lines.size());
  return &conversion;
}

}  // namespace vorcask
