// SPDX-License-Identifier: MIT
// The text rules applied to the command line: splitting a raw command line,
// reading an address, and deriving the output path and the tape name from
// the input path. None of them touches a file.
#ifndef VORCASK_RULES_RULES_H_
#define VORCASK_RULES_RULES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorcask {

/// A 16-bit address of the target machine.
using Address = std::uint16_t;

/// The tape holds a file name of exactly this many bytes.
constexpr std::size_t kTapeNameLength = 8;
using TapeName = std::array<std::uint8_t, kTapeNameLength>;

/// Splits a raw command line. Element 0 is the program's own name. Only the
/// space separates; a double quote opens an element that runs to the next
/// double quote; there is no escape character.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

/// Reads a number in decimal, $hexadecimal or %binary, with an optional
/// sign, after leading spaces and tabs. Reading stops at the first
/// character that is not a digit; no digit at all reads as 0. Overflow
/// wraps in 64 bits.
std::int64_t ParseNumber(std::string_view text);

/// ParseNumber's reading of a text, with what it saw on the way.
struct NumberReading {
  std::int64_t value = 0;  ///< what ParseNumber gives
  std::size_t digits = 0;  ///< how many digits it read
  bool negative = false;
  /// The digits' value without the sign, held at UINT64_MAX where the
  /// value wrapped.
  std::uint64_t magnitude = 0;
};
NumberReading ReadNumber(std::string_view text);

/// The address an argument names: the low 16 bits of ParseNumber.
Address AddressFrom(std::string_view text);

/// What two of the rules need of the platform, which the caller hands
/// them: its case mappings, and the one-byte form of each character of a
/// text ('?' for a character that has none).
struct TextMapping {
  std::string (*upper_case)(std::string_view text);
  std::string (*lower_case)(std::string_view text);
  std::string (*narrow)(std::string_view text);
};

/// The input path with a final ".bin" (in any case) replaced by ".c10", or
/// with ".c10" appended when it has no such ending.
std::string OutputPathFor(std::string_view input_path, const TextMapping& text);

/// The file part of a path, after its last '/' or '\', without its
/// extension. The part ends at a double quote (a leading one is skipped),
/// because the path may be a raw command-line element. The extension is
/// the last '.' and what follows it, unless a space comes after that '.',
/// the '.' is the last character, or it is the first character.
std::string FilePartWithoutExtension(std::string_view path);

/// The name written on the tape: the file part without its extension, in
/// upper case, one byte per character, cut or padded with spaces to 8.
TapeName TapeNameFor(std::string_view input_path, const TextMapping& text);

}  // namespace vorcask

#endif  // VORCASK_RULES_RULES_H_
