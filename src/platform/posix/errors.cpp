// SPDX-License-Identifier: MIT
#include "platform/posix/errors.h"

#include <cstring>

namespace vorcask::platform {

Failure FailureOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return {Cause::kNoSuchFile};
    case EISDIR:
      return {Cause::kFolder};
    case EACCES:
    case EPERM:
      return {Cause::kNoPermission};
    case ENOSPC:
    case EDQUOT:
      return {Cause::kDiskFull};
    case EFBIG:
      return {Cause::kFileSizeLimit};
    case EROFS:
      return {Cause::kReadOnlyFileSystem};
    case ENAMETOOLONG:
      return {Cause::kNameTooLong};
    case EIO:
      return {Cause::kIo};
    case ENOMEM:
      return {Cause::kNoMemory};
    default:
      return {Cause::kSystem, static_cast<std::uint32_t>(error)};
  }
}

std::string SystemMessage(std::uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

}  // namespace vorcask::platform
