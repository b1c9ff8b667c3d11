// SPDX-License-Identifier: MIT
#include "rules/warnings.h"

#include <algorithm>

namespace vorcask {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Any value past this is too wide for an address; digits beyond it are
// not worth counting.
constexpr std::uint32_t kTooWide = 0x20000;
constexpr std::uint32_t kLargestAddress = 0xFFFF;
// A negative address counts down from $10000 as a 16-bit two's complement:
// -1 is $FFFF, and -32768 the last that 16 bits hold.
constexpr std::uint32_t kLargestNegative = 0x8000;
// The bytes that a 16-bit address reaches.
constexpr std::uint64_t kAddressSpace = 0x10000;
// Hexadecimal digits of a whole address. Fewer may be what a shell left of
// one, having taken '$' and the first digit for a parameter.
constexpr std::size_t kAddressDigits = 4;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexLetter(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsHexDigit(char c) {
  return IsDecimalDigit(c) || IsHexLetter(c);
}
bool IsBinaryDigit(char c) {
  return c == '0' || c == '1';
}

template <typename Test>
bool AllOf(std::string_view text, Test test) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

int DigitValue(char c) {
  if (IsDecimalDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The value of digits known to be valid in `base`, or kTooWide when it
// passes 16 bits.
std::uint32_t ValueOf(std::string_view digits, std::uint32_t base) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value = std::min(kTooWide, value * base + static_cast<std::uint32_t>(DigitValue(c)));
  }
  return value;
}

// The address that `digits` in `base`, after `sign`, would have given.
Address Meant(std::string_view sign, std::string_view digits, std::uint32_t base) {
  std::uint32_t value = ValueOf(digits, base);
  return static_cast<Address>((sign == "-" ? 0x10000 - value : value) & 0xFFFF);
}

std::string Hexadecimal(std::string_view sign, std::string_view digits) {
  return std::string(sign) + "$" + std::string(digits);
}

// How to write hexadecimal digits that came without their '$'.
std::string DollarAdvice(std::string_view sign, std::string_view digits, Shells shells) {
  const std::string meant = Hexadecimal(sign, digits);
  if (shells == Shells::kNone) return "hexadecimal is written " + meant;
  if (shells == Shells::kWindows) {
    return "hexadecimal is written " + meant + ": in cmd as it is, in PowerShell quoted: '" +
           meant + "'";
  }
  // The digit the shell took cannot be known: suggesting what is left
  // would give another address.
  if (digits.size() < kAddressDigits) {
    return "a shell takes an unquoted $ and the digit after it for a parameter ($4C00 reaches "
           "vorcask as C00): quote the whole address, as in '$4C00', and check it";
  }
  return "hexadecimal is written " + meant + ", and in a shell quoted: '" + meant + "'";
}

std::string Bytes(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// What the argument was probably meant to say, as advice on writing it,
// or "" when it could be meant as it reads.
std::string Advice(std::string_view argument, Shells shells) {
  std::string_view text = Trimmed(argument);
  // cmd takes no single quotes: it passes them on, around what PowerShell
  // or a POSIX shell would have read.
  if (shells == Shells::kWindows && text.size() >= 2 && text.front() == '\'' &&
      text.back() == '\'') {
    return "cmd takes no single quotes: write " + std::string(text.substr(1, text.size() - 2)) +
           ", as a $ needs no quoting there";
  }
  std::string_view sign;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    sign = text.substr(0, 1);
    text.remove_prefix(1);
  }
  const Address read = AddressFrom(argument);
  // The prefixes of C and of BASIC.
  for (std::string_view prefix : {"0x", "0X", "&H", "&h"}) {
    if (StartsWith(text, prefix) && AllOf(text.substr(2), IsHexDigit)) {
      return "hexadecimal is written " + Hexadecimal(sign, text.substr(2));
    }
  }
  if ((StartsWith(text, "0b") || StartsWith(text, "0B")) && AllOf(text.substr(2), IsBinaryDigit)) {
    return "binary is written " + std::string(sign) + "%" + std::string(text.substr(2));
  }
  // The suffix of other assemblers; 0h to 9h read as they mean.
  if (text.size() > 1 && (text.back() == 'h' || text.back() == 'H')) {
    std::string_view digits = text.substr(0, text.size() - 1);
    if (AllOf(digits, IsHexDigit) && Meant(sign, digits, 16) != read) {
      return "hexadecimal is written " + Hexadecimal(sign, digits);
    }
  }
  // Hexadecimal digits that lost their '$', by omission or to a shell.
  if (AllOf(text, IsHexDigit) && std::any_of(text.begin(), text.end(), IsHexLetter) &&
      ValueOf(text, 16) <= kLargestAddress) {
    return DollarAdvice(sign, text, shells);
  }
  // No one writes a decimal address with a leading zero; it is what a
  // POSIX shell leaves of $3000 (000), or hexadecimal without its '$'.
  if (text.size() > 1 && text.front() == '0' && AllOf(text, IsDecimalDigit) &&
      ValueOf(text, 16) <= kLargestAddress) {
    return DollarAdvice(sign, text, shells);
  }
  const NumberReading reading = ReadNumber(argument);
  if (reading.digits == 0) {
    return "it holds no number: write decimal (16384), $hexadecimal ($4000) or %binary (%1010)";
  }
  if (reading.magnitude > (reading.negative ? kLargestNegative : kLargestAddress))
    return "an address has 16 bits: 0 to 65535, or $0000 to $FFFF";
  return "";
}

}  // namespace

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += "\\x";
      quoted += kHexDigits[byte >> 4];
      quoted += kHexDigits[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string HexAddress(Address address) {
  std::string text = "$";
  for (int shift = 12; shift >= 0; shift -= 4) text += kHexDigits[(address >> shift) & 0xF];
  return text;
}

std::string AddressWarning(std::string_view role, std::string_view argument, Shells shells) {
  std::string advice = Advice(argument, shells);
  if (advice.empty()) return advice;
  std::string line(kWarningPrefix);
  line += role;
  line += ' ';
  line += Quoted(argument);
  line += " reads as ";
  line += HexAddress(AddressFrom(argument));
  line += "; ";
  line += advice;
  return line;
}

std::string DiskBinaryWarning(std::string_view input_path, std::uint64_t segments, Address exec) {
  std::string line(kWarningPrefix);
  line += Quoted(input_path);
  line += " is a disk binary (";
  line += std::to_string(segments);
  line += segments == 1 ? " segment" : " segments";
  line += ", exec ";
  line += HexAddress(exec);
  line += "): its headers go onto the tape as data; assemble to a raw binary instead";
  return line;
}

std::string PastTopWarning(std::string_view input_path, Address load, std::uint64_t size) {
  const std::uint64_t room = kAddressSpace - load;
  if (size <= room) return "";
  std::string line(kWarningPrefix);
  line += Quoted(input_path);
  line += " does not fit below $10000: its ";
  line += Bytes(size);
  line += ", loaded at ";
  line += HexAddress(load);
  line += ", run ";
  line += Bytes(size - room);
  line += " past $FFFF";
  return line;
}

}  // namespace vorcask
