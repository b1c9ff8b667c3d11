// SPDX-License-Identifier: MIT
#include "rules/rules.h"

#include <algorithm>

#include "rules/text.h"

namespace vorcask {
namespace {

// Turns command-line text into what a run needs: separate elements, a number or 16-bit address, an
// output path and an eight-byte tape name. Numbers all pass through ReadNumber, whose result
// ParseNumber and AddressFrom cut down. The path rules take case mapping and narrowing from the
// caller's TextMapping, and nothing is kept between calls.
constexpr char kSpace = ' ';
constexpr char kTab = '\t';
constexpr char kQuote = '"';
constexpr std::string_view kBinExtension = ".bin";
constexpr std::string_view kImageExtension = ".c10";

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The byte length of the last `count` characters of `text`. Any byte that
// is not a continuation byte starts a character; this is exact for every
// text whose last characters could lower-case to ".bin".
std::size_t LengthOfLastCharacters(std::string_view text, std::size_t count) {
  // Characters, not bytes, are counted because a character can take several bytes: the last four
  // of "x.B\xc4\xb0N" span five. A text with fewer characters gives its whole size.
  std::size_t start = text.size();
  while (count > 0 && start > 0) {
    --start;
    if (StartsCharacter(text[start])) --count;
  }
  return text.size() - start;
}

// Letters get 10 to 15 in every base, and the final comparison rejects what the base lacks, so 'a'
// in base 10 and '2' in base 2 both give -1.
int DigitValue(char c, int base) {
  int value = base;  // not a digit
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  return value < base ? value : -1;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> elements;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == kSpace) ++i;
    if (i == line.size()) break;
    std::size_t end;
    if (line[i] == kQuote) {
      ++i;
      // Without a closing quote find gives npos, which min turns into the end of the line. Two
      // adjacent quotes give an empty element.
      end = std::min(line.find(kQuote, i), line.size());
      elements.emplace_back(line.substr(i, end - i));
      // Scanning goes on right after the closing quote.
      i = end < line.size() ? end + 1 : end;
    } else {
      // A quote inside an unquoted element is an ordinary character: a"b c" splits into a"b and
      // c".
      end = std::min(line.find(kSpace, i), line.size());
      elements.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return elements;
}

NumberReading ReadNumber(std::string_view text) {
  NumberReading reading;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == kSpace || text[i] == kTab)) ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    reading.negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  // Unsigned arithmetic wraps by definition; signed would be undefined.
  std::uint64_t value = 0;
  const auto wide = static_cast<std::uint64_t>(base);
  for (int digit; i < text.size() && (digit = DigitValue(text[i], base)) >= 0; ++i) {
    const auto d = static_cast<std::uint64_t>(digit);
    // The test divides so that it cannot overflow itself. Once at UINT64_MAX, the magnitude stays
    // there for every further digit, while value goes on wrapping.
    reading.magnitude =
        reading.magnitude > (UINT64_MAX - d) / wide ? UINT64_MAX : reading.magnitude * wide + d;
    value = value * wide + d;
    ++reading.digits;
  }
  if (reading.negative) value = 0 - value;
  reading.value = static_cast<std::int64_t>(value);
  return reading;
}

std::int64_t ParseNumber(std::string_view text) {
  return ReadNumber(text).value;
}

Address AddressFrom(std::string_view text) {
  // The mask keeps the low bits of the two's complement form: "-1" gives 0xFFFF and "$12345" gives
  // 0x2345.
  return static_cast<Address>(static_cast<std::uint64_t>(ParseNumber(text)) & 0xFFFF);
}

std::string OutputPathFor(std::string_view input_path, const TextMapping& text) {
  std::size_t suffix = LengthOfLastCharacters(input_path, kBinExtension.size());
  std::string_view kept = input_path;
  if (text.lower_case(input_path.substr(input_path.size() - suffix)) == kBinExtension) {
    kept.remove_suffix(suffix);
  }
  std::string output(kept);
  output += kImageExtension;
  return output;
}

std::string FilePartWithoutExtension(std::string_view path) {
  if (!path.empty() && path.front() == kQuote) path.remove_prefix(1);
  auto last_separator = std::find_if(path.rbegin(), path.rend(), IsSeparator);
  // The distance to rend is the index just past the separator, 2 for "a/b", or 0 when there is
  // none.
  std::string_view part = path.substr(static_cast<std::size_t>(path.rend() - last_separator));
  part = part.substr(0, part.find(kQuote));
  // Scan back to the second character: a leading '.' names, not extends.
  for (std::size_t i = part.size(); i-- > 1;) {
    if (part[i] == kSpace) break;
    if (part[i] == '.') {
      // A final '.' stays and still ends the scan, so "a.b." is kept whole.
      if (i + 1 < part.size()) part = part.substr(0, i);
      break;
    }
  }
  return std::string(part);
}

TapeName TapeNameFor(std::string_view input_path, const TextMapping& text) {
  // Upper-casing comes first, since narrowing may replace a character with '?' and leave nothing
  // to map.
  std::string bytes = text.narrow(text.upper_case(FilePartWithoutExtension(input_path)));
  TapeName name;
  name.fill(static_cast<std::uint8_t>(kSpace));
  std::copy_n(bytes.begin(), std::min(bytes.size(), name.size()), name.begin());
  return name;
}

}  // namespace vorcask
