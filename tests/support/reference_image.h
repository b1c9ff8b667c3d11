// SPDX-License-Identifier: MIT
// The image written the plainest way: a byte at a time, straight from the
// description of the format. Tests and fuzzers hold the real writer to it.
#ifndef VORCASK_TESTS_SUPPORT_REFERENCE_IMAGE_H_
#define VORCASK_TESTS_SUPPORT_REFERENCE_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorcask::testing {

/// The image of `data` under the tape name `name8`, loading at `load` and
/// starting at `exec`: the order of the command line.
inline std::string ReferenceImage(const std::string& data, const std::string& name8, unsigned load,
                                  unsigned exec) {
  std::string image(128, '\x55');
  auto put = [&](unsigned byte) { image.push_back(static_cast<char>(byte & 0xFF)); };
  auto block = [&](unsigned type, const std::string& body) {
    unsigned sum = type + static_cast<unsigned>(body.size());
    put(0x55);
    put(0x3C);
    put(type);
    put(static_cast<unsigned>(body.size()));
    for (char c : body) {
      put(static_cast<unsigned char>(c));
      sum += static_cast<unsigned char>(c);
    }
    put(sum);
    put(0x55);
  };
  std::string namefile = name8;
  for (unsigned b : {2u, 0u, 0u, exec >> 8, exec, load >> 8, load}) {
    namefile.push_back(static_cast<char>(b & 0xFF));
  }
  block(0x00, namefile);
  image.append(128, '\x55');
  for (std::size_t at = 0; at < data.size(); at += 255) block(0x01, data.substr(at, 255));
  block(0xFF, "");
  return image;
}

}  // namespace vorcask::testing

#endif  // VORCASK_TESTS_SUPPORT_REFERENCE_IMAGE_H_
