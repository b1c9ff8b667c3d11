// SPDX-License-Identifier: MIT
// The one conversion run: announce the tool, read the three arguments,
// open the input, create the image beside it, write it, close both files.
#ifndef VORCASK_DRIVER_DRIVER_H_
#define VORCASK_DRIVER_DRIVER_H_

#include <string>
#include <string_view>
#include <vector>

namespace vorcask {

constexpr std::string_view kBanner = ".bin to .c10 by quallorn\r\n";
constexpr std::string_view kUsage = "usage: vorcask <file.bin> <start address> <EXEC>\r\n";
constexpr std::string_view kErrorRead = "error read ";  // followed by the input path
constexpr std::string_view kErrorCreate = "error create .c10";
constexpr std::string_view kErrorWrite = "error write .c10";

/// The process's exit status, so that scripts and make can tell.
enum ExitStatus : int {
  kExitSuccess = 0,  // the image was written
  kExitFailure = 1,  // an error message was shown
  kExitUsage = 2,    // the usage line was shown
};

/// The program's name and its arguments: argv as delivered, or, where the
/// system hands over the raw command line (Windows), that line split by
/// SplitCommandLine.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

/// Runs one conversion. `arguments` are the program's name and its
/// arguments, exactly as delivered.
ExitStatus Run(const std::vector<std::string>& arguments);

}  // namespace vorcask

#endif  // VORCASK_DRIVER_DRIVER_H_
