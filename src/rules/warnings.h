// SPDX-License-Identifier: MIT
// The warnings: one line each, for an argument or an input that will give a
// tape the user almost certainly did not mean. They change nothing about the
// run; they only say so. None of them touches a file.
#ifndef VORCASK_RULES_WARNINGS_H_
#define VORCASK_RULES_WARNINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rules/rules.h"

namespace vorcask {

constexpr std::string_view kWarningPrefix = "vorcask: warning: ";

/// `text` in double quotes, as one line shows it: each control character
/// written as \xNN (a tab as \t).
std::string Quoted(std::string_view text);

/// The address as '$' and four upper-case hexadecimal digits.
std::string HexAddress(Address address);

/// The shells the arguments were typed into, as far as the advice on
/// quoting a '$' goes.
enum class Shells {
  /// A POSIX shell, which takes an unquoted '$' and the digit after it for
  /// one of its parameters: $4C00 reaches the program as C00.
  kPosix,
  /// Windows' cmd, which passes $4C00 on as it is, and single quotes too,
  /// and PowerShell, which takes $4C00 for a variable unless it is quoted:
  /// '$4C00'.
  kWindows,
  /// None: the text was typed into a field (of the web page) and arrives
  /// as typed, so the advice says nothing of quoting.
  kNone,
};

/// The warning for an address argument that is clearly a mistake, or ""
/// for one that could be meant as it reads. `role` names the argument
/// ("start address"). A mistake is a number in another notation (0x4000,
/// &H4000, 0b1010, 4000h, or hexadecimal digits without their '$': 4C00,
/// or C00, which is what a POSIX shell leaves of an unquoted $4C00), a
/// decimal number with a leading zero (000, 0800: what a POSIX shell
/// leaves of $3000 and $X0800, and no way to write a decimal address), a
/// value that 16 bits do not hold (65536, $10000, -40000), single quotes
/// that cmd passed on ('$4C00'), or no digit at all. Only the advice on
/// quoting depends on `shells`.
std::string AddressWarning(std::string_view role, std::string_view argument, Shells shells);

/// The warning for an input of `size` bytes that, loaded at `load`, runs
/// past $FFFF, or "" for one that fits below $10000.
std::string PastTopWarning(std::string_view input_path, Address load, std::uint64_t size);

/// The warning for an input that is a disk binary of `segments` segments
/// whose closing record holds `exec`.
std::string DiskBinaryWarning(std::string_view input_path, std::uint64_t segments, Address exec);

}  // namespace vorcask

#endif  // VORCASK_RULES_WARNINGS_H_
