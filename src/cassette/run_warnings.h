// SPDX-License-Identifier: MIT
// The warnings of one conversion, in the order a run gives them: the two
// address arguments before the input is read, then what the input turned
// out to be once its image is written. The command line and the web page
// give the same lines in the same order; only the advice on quoting
// differs, by `shells`.
#ifndef VORCASK_CASSETTE_RUN_WARNINGS_H_
#define VORCASK_CASSETTE_RUN_WARNINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cassette/disk_binary.h"
#include "rules/rules.h"
#include "rules/warnings.h"

namespace vorcask {

/// The warnings about the start address, then the exec address: none for
/// an argument that could be meant as it reads.
std::vector<std::string> AddressWarnings(std::string_view start, std::string_view exec,
                                         Shells shells);

/// The warnings about an input of `size` bytes loaded at `load`, whose
/// bytes went through `disk` on their way into the image: a program that
/// runs past $FFFF, then a disk binary.
std::vector<std::string> InputWarnings(std::string_view input_path, Address load,
                                       std::uint64_t size, const DiskBinaryScanner& disk);

}  // namespace vorcask

#endif  // VORCASK_CASSETTE_RUN_WARNINGS_H_
