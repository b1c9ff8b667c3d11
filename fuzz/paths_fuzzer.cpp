// SPDX-License-Identifier: MIT
// The path rules on any text: the output path keeps the input and ends in
// ".c10"; the file part holds no separator; the tape name is 8 bytes with
// no lower-case ASCII letter; the temporary file of an image is a hidden
// name in the image's directory, within the length of a file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/temporary_name.h"
#include "rules/rules.h"

namespace {

constexpr vorcask::TextMapping kPlatformText = {vorcask::platform::UpperCase,
                                                vorcask::platform::LowerCase,
                                                vorcask::platform::NarrowPerCharacter};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);

  std::string output = vorcask::OutputPathFor(path, kPlatformText);
  if (output.size() < 4 || output.compare(output.size() - 4, 4, ".c10") != 0) std::abort();
  std::string kept = output.substr(0, output.size() - 4);
  if (path.compare(0, kept.size(), kept) != 0) std::abort();
  if (kept.size() != path.size() && kept.size() + 4 > path.size()) std::abort();

  std::string part = vorcask::FilePartWithoutExtension(path);
  if (part.find_first_of("/\\\"") != std::string::npos) std::abort();
  if (path.find(part) == std::string::npos) std::abort();

  std::size_t slash = output.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string file_name = output.substr(name_at);
  std::string component = vorcask::platform::TemporaryName(file_name, "AbC123");
  if (component.size() > vorcask::platform::kMaxFileNameBytes || component.size() < 8) std::abort();
  if (component.front() != '.' || component.compare(component.size() - 7, 7, ".AbC123") != 0) {
    std::abort();
  }
  if (file_name.compare(0, component.size() - 8, component, 1, component.size() - 8) != 0) {
    std::abort();
  }

  vorcask::TapeName name = vorcask::TapeNameFor(path, kPlatformText);
  static_assert(sizeof name == 8, "a tape name is 8 bytes");
  for (std::uint8_t c : name) {
    if (c >= 'a' && c <= 'z') std::abort();
  }
  return 0;
}
