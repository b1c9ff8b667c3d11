// SPDX-License-Identifier: MIT
// The character rules that every build shares where the text is UTF-8 and
// the system maps no case of its own (POSIX, the web page): ASCII letters
// map, everything else stays byte for byte, and a tape name has one byte
// per UTF-8 character.
#ifndef VORCASK_RULES_TEXT_H_
#define VORCASK_RULES_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "rules/rules.h"

namespace vorcask {

/// Whether `c` starts a character: every byte does but a UTF-8
/// continuation byte (10xxxxxx).
inline bool StartsCharacter(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

/// The length of the valid UTF-8 sequence at the start of `text`, or 0
/// when its first byte does not start one (a continuation byte, an
/// overlong form, a surrogate, a value past U+10FFFF, or a sequence cut
/// short). `text` is not empty.
std::size_t Utf8SequenceLength(std::string_view text);

/// `text` with a to z made A to Z, and every other byte kept.
std::string AsciiUpperCase(std::string_view text);
/// `text` with A to Z made a to z, and every other byte kept.
std::string AsciiLowerCase(std::string_view text);

/// One byte per character of UTF-8 text: ASCII stands for itself, and any
/// other character, and any byte that starts no valid sequence, is '?'.
std::string NarrowUtf8PerCharacter(std::string_view text);

/// The three together, as the rules take them.
constexpr TextMapping kUtf8Text = {AsciiUpperCase, AsciiLowerCase, NarrowUtf8PerCharacter};

}  // namespace vorcask

#endif  // VORCASK_RULES_TEXT_H_
