// SPDX-License-Identifier: MIT
// Text between Windows' UTF-16 and the 8-bit form the program keeps it in
// (see platform.h): UTF-8, with an unpaired surrogate as its three bytes.
#ifndef VORCASK_PLATFORM_WIN32_UTF16_H_
#define VORCASK_PLATFORM_WIN32_UTF16_H_

#include <string>
#include <string_view>

namespace vorcask::platform {

/// UTF-16 into the 8-bit form; every file name survives the trip back.
std::string FromWide(std::wstring_view wide);

/// The inverse of FromWide. Text from elsewhere that is not well formed
/// (it cannot come from Windows) turns into U+FFFD, a byte at a time.
std::wstring ToWide(std::string_view text);

}  // namespace vorcask::platform

#endif  // VORCASK_PLATFORM_WIN32_UTF16_H_
