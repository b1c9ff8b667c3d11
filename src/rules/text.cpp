// SPDX-License-Identifier: MIT
#include "rules/text.h"

namespace vorcask {
namespace {

// Supplies the ASCII case mapping and the UTF-8 narrowing that kUtf8Text hands to the path rules.
// Narrowing steps through the text by the lengths Utf8SequenceLength reports, so that validation
// decides how many bytes each '?' stands for.
constexpr int kAlphabetLength = 26;

std::string MapAscii(std::string_view text, char from, char to) {
  std::string mapped(text);
  for (char& c : mapped) {
    // Bytes of multi-byte characters lie outside both letter ranges, whether char is signed or
    // not, so they pass unchanged.
    if (c >= from && c < from + kAlphabetLength) c = static_cast<char>(c - from + to);
  }
  return mapped;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // This must precede the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string AsciiUpperCase(std::string_view text) {
  return MapAscii(text, 'a', 'A');
}

std::string AsciiLowerCase(std::string_view text) {
  return MapAscii(text, 'A', 'a');
}

std::string NarrowUtf8PerCharacter(std::string_view text) {
  std::string bytes;
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    bytes += length == 1 ? text[0] : '?';
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return bytes;
}

}  // namespace vorcask
