// SPDX-License-Identifier: MIT
// ParseNumber on any text: no crash and no undefined behaviour (overflow
// must wrap), and the laws that follow from the notation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::int64_t value = vorcask::ParseNumber(text);
  auto as_unsigned = static_cast<std::uint64_t>(value);
  if (vorcask::AddressFrom(text) != (as_unsigned & 0xFFFF)) std::abort();
  // Leading spaces and tabs are skipped.
  if (vorcask::ParseNumber(" \t " + text) != value) std::abort();
  // A minus sign negates whatever an unsigned text reads as.
  if (text.empty() || (text[0] != '-' && text[0] != '+' && text[0] != ' ' && text[0] != '\t')) {
    if (static_cast<std::uint64_t>(vorcask::ParseNumber("-" + text)) != 0 - as_unsigned) {
      std::abort();
    }
    if (vorcask::ParseNumber("+" + text) != value) std::abort();
  }
  return 0;
}
