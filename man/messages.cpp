// SPDX-License-Identifier: MIT
// Prints every text that the program can show on standard error, one a
// line, as the manual writes it: the warnings with the words the manual
// puts for what varies (text, digits, XXXX, N, file.bin), each advice of
// an address warning on a line of its own, and each reason for an error.
// man/check looks for each line in the rendered manual.
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/reason.h"
#include "rules/warnings.h"

namespace {

using vorcask::Shells;

// `text` with each of `words` replaced by what stands for it.
std::string Placeholders(std::string text,
                         const std::vector<std::pair<std::string, std::string>>& words) {
  for (const auto& [word, placeholder] : words) {
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos;) {
      text.replace(at, word.size(), placeholder);
      at += placeholder.size();
    }
  }
  return text;
}

// The advice of an address warning: what follows "; ".
std::string Advice(const std::string& argument, Shells shells) {
  const std::string line = vorcask::AddressWarning("start address", argument, shells);
  return line.substr(line.find("; ") + 2);
}

}  // namespace

int main() {
  std::set<std::string> lines;
  const std::string hex = "4C00";
  // The frame of each warning.
  const std::string address = vorcask::AddressWarning("start address", "0x" + hex, Shells::kPosix);
  lines.insert(Placeholders(address.substr(0, address.find("; ") + 2),
                            {{"\"0x4C00\"", "\"text\""}, {"$0000", "$XXXX"}}) +
               "advice");
  lines.insert(Placeholders(vorcask::PastTopWarning("file.bin", 0x4C00, 70000),
                            {{"70000", "N"}, {"23920", "M"}, {"$4C00", "$XXXX"}}));
  lines.insert(Placeholders(vorcask::DiskBinaryWarning("file.bin", 2, 0x4C00),
                            {{"2 segments", "N segments"}, {"$4C00", "$XXXX"}}));
  // Each advice, for every shell.
  for (Shells shells : {Shells::kPosix, Shells::kWindows, Shells::kNone}) {
    for (const std::string& argument :
         {"0x" + hex, hex, std::string("C00"), std::string("0b1010"), std::string("65536"),
          std::string("START"), "'$" + hex + "'"}) {
      // What varies is the digits the argument had, and they only.
      const std::string advice = Advice(argument, shells);
      const bool gives_digits = advice.rfind("hexadecimal", 0) == 0 ||
                                advice.rfind("binary", 0) == 0 || advice.rfind("cmd", 0) == 0;
      lines.insert(!gives_digits ? advice
                                 : Placeholders(advice, {{"write $4C00,", "write address,"},
                                                         {"$" + hex, "$digits"},
                                                         {"$C00", "$digits"},
                                                         {"%1010", "%digits"}}));
    }
  }
  lines.insert(Placeholders(
      vorcask::ReasonLine(vorcask::Step::kRead, "path", {vorcask::platform::Cause::kNoSuchFile}),
      {{"cannot read", "cannot step"}, {"there is no such file or folder", "reason"}}));
  // Each reason, at every step; the system's own words are its own.
  for (vorcask::Step step : {vorcask::Step::kRead, vorcask::Step::kCreate, vorcask::Step::kWrite,
                             vorcask::Step::kRemove}) {
    for (int i = 1; i <= static_cast<int>(vorcask::platform::kLastCause); ++i) {
      const auto cause = static_cast<vorcask::platform::Cause>(i);
      if (cause != vorcask::platform::Cause::kSystem) lines.insert(Reason(step, {cause}));
    }
  }
  for (const std::string& line : lines) std::cout << line << "\n";
}
