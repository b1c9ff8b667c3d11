// SPDX-License-Identifier: MIT
// System calls that a run of the program may not make, refused by a
// seccomp filter in the test's child before the program starts: the way
// a file system without some facility, an older kernel or a sandbox
// answers, made to order on any machine.
#ifndef VORCASK_TESTS_E2E_SECCOMP_H_
#define VORCASK_TESTS_E2E_SECCOMP_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorcask::e2e {

/// What the filter refuses; each errno that is not 0 is the answer.
struct Refused {
  /// Opening an unnamed file (O_TMPFILE) fails, as on a file system that
  /// has none: the program must make a named temporary file instead.
  bool unnamed_files = false;
  /// Linking a file by its descriptor alone (linkat with AT_EMPTY_PATH):
  /// ENOENT, as before Linux 6.10 for a user without CAP_DAC_READ_SEARCH,
  /// or what a sandbox that forbids it says (EPERM). An unnamed file must
  /// then be named through /proc.
  int link_by_descriptor = 0;
  /// Every hard link (linkat), as a sandbox that forbids them says.
  int links = 0;
  /// Every statx, as a sandbox or a kernel before it says (EPERM, ENOSYS).
  int statx = 0;
  /// Every exchange of two names (renameat2 with RENAME_EXCHANGE), as a
  /// file system without it says (EINVAL).
  int exchanges = 0;
  /// Every rename onto a free name only (renameat2 with RENAME_NOREPLACE),
  /// as a file system without it says (EINVAL).
  int no_replace = 0;
  /// A rename of one name over another (renameat of two names, renameat2)
  /// raises SIGSYS, as a filter that traps it does: the signal comes from
  /// the call itself, however the program holds signals back.
  bool trap_renames = false;

  bool any() const {
    return unnamed_files || link_by_descriptor || links || statx || exchanges || no_replace ||
           trap_renames;
  }
};

/// Makes the calls that `refused` names fail, for this process and what it
/// starts. False where it cannot.
inline bool RefuseCalls(const Refused& refused) {
  if (!refused.any()) return true;
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
  if (kArch == 0) return false;
#endif
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  auto fail_with = [](int error) -> sock_filter {
    return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error));
  };
  // Each rule loads the call's number afresh, so that the rules need not
  // know of each other.
  auto load_number = [&] {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  };
  // Call `nr` fails with `error` whatever its arguments.
  auto refuse = [&](std::uint32_t nr, int error) {
    load_number();
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));  // else the next rule
    filter.push_back(fail_with(error));
  };
  // Call `nr` fails with `error` when `bit` is set in its argument number
  // `argument` (counted from 0). Flags are in the low half of an argument,
  // which comes first on these machines.
  auto refuse_with_flag = [&](std::uint32_t nr, std::uint32_t argument, std::uint32_t bit,
                              int error) {
    const auto at =
        static_cast<std::uint32_t>(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t));
    load_number();
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));  // else the next rule
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bit, 0, 1));
    filter.push_back(fail_with(error));
  };
  // O_TMPFILE, less O_DIRECTORY, is one bit of openat's flags.
  if (refused.unnamed_files) refuse_with_flag(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
  if (refused.link_by_descriptor != 0) {
    refuse_with_flag(__NR_linkat, 4, AT_EMPTY_PATH, refused.link_by_descriptor);
  }
  if (refused.links != 0) refuse(__NR_linkat, refused.links);
  if (refused.statx != 0) refuse(__NR_statx, refused.statx);
  if (refused.exchanges != 0) {
    refuse_with_flag(__NR_renameat2, 4, 2 /* RENAME_EXCHANGE */, refused.exchanges);
  }
  if (refused.no_replace != 0) {
    refuse_with_flag(__NR_renameat2, 4, 1 /* RENAME_NOREPLACE */, refused.no_replace);
  }
  if (refused.trap_renames) {
    const auto low_word = [](std::uint32_t argument) {
      return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                        argument * sizeof(std::uint64_t));
    };
    const sock_filter trap = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
    load_number();
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1));
    filter.push_back(trap);
#if defined(__NR_renameat)
    // renameat of a name onto itself (the same string at arguments 1 and
    // 3) changes nothing, and is let through.
    load_number();
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 0, 5));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(1)));
    filter.push_back(BPF_STMT(BPF_MISC | BPF_TAX, 0));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(3)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0));
    filter.push_back(trap);
#endif
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace vorcask::e2e

#endif  // VORCASK_TESTS_E2E_SECCOMP_H_
