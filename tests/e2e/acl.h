// SPDX-License-Identifier: MIT
// POSIX ACLs for the end-to-end tests, in the extended-attribute form the
// kernel reads and writes, so that a case can set one and compare it byte
// for byte without a library.
#ifndef VORCASK_TESTS_E2E_ACL_H_
#define VORCASK_TESTS_E2E_ACL_H_

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorcask::e2e {

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

/// One entry of an ACL.
struct AclEntry {
  std::uint16_t tag, permissions;
  std::uint32_t id;
};
enum : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20 };
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

/// Version 2, then each entry little-endian, as the kernel reads it.
inline std::string AclValue(const std::vector<AclEntry>& entries) {
  std::string value;
  auto put = [&](std::uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>((x >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.permissions, 2);
    put(e.id, 4);
  }
  return value;
}

/// The attribute's value at `path` itself (a link not followed), or "" with
/// `error` set.
inline std::string Attribute(const std::filesystem::path& path, const char* name, int* error) {
  char value[1024];
  ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  *error = n < 0 ? errno : 0;
  return n < 0 ? "" : std::string(value, static_cast<std::size_t>(n));
}

/// Why the file system of the folder `dir` takes no ACL, or "".
inline std::string NoAclsIn(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / ".acl-probe";
  std::string why;
  std::ofstream(probe).close();
  std::string plain = AclValue({{kUserObj, 6, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}});
  if (lsetxattr(probe.c_str(), kAccessAcl, plain.data(), plain.size(), 0) != 0) {
    why = "no ACLs on " + dir.string() + ": " + std::strerror(errno);
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return why;
}

}  // namespace vorcask::e2e

#endif  // VORCASK_TESTS_E2E_ACL_H_
