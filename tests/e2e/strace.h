// SPDX-License-Identifier: MIT
// Faults to order, for the end-to-end tests: the program runs under
// strace, which logs its system calls, and can fail or delay exactly one of
// them (-e inject=). A case first runs the program traced, finds the call
// it means by what that call acts on (a path, a descriptor, a flag), and
// runs it again with that call tampered with. strace does this to the real
// program, static or not, with no seam in it.
#ifndef VORCASK_TESTS_E2E_STRACE_H_
#define VORCASK_TESTS_E2E_STRACE_H_

#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace vorcask::e2e {

/// One system call as strace logged it: pid name(arguments) = result.
struct Call {
  pid_t pid = 0;
  std::string name;                    ///< "openat"
  std::vector<std::string> arguments;  ///< as logged: "3", "\"game.bin\"", "O_RDONLY|O_CLOEXEC"
  std::string result;                  ///< "4", "-1 EIO (Input/output error) (INJECTED)"
  bool finished = false;               ///< false for a call still under way (a delayed one)
  int ordinal = 0;                     ///< its place among the calls of its name: what when= counts

  /// Argument `i`: a string without its quotes, anything else as logged.
  std::string Text(std::size_t i) const {
    if (i >= arguments.size()) return "";
    const std::string& a = arguments[i];
    if (a.empty() || a[0] != '"') return a;
    std::string text;
    for (std::size_t at = 1; at < a.size() && a[at] != '"'; ++at) {
      if (a[at] != '\\' || at + 1 == a.size()) {
        text += a[at];
        continue;
      }
      char c = a[++at];
      static const std::string kLetters = "nrtvfab", kControls = "\n\r\t\v\f\a\b";
      if (kLetters.find(c) != std::string::npos) {
        text += kControls[kLetters.find(c)];
      } else if (c == 'x') {
        text += static_cast<char>(std::stoi(a.substr(at + 1, 2), nullptr, 16));
        at += 2;
      } else if (c >= '0' && c <= '7') {
        std::size_t digits = 1;
        while (digits < 3 && a[at + digits] >= '0' && a[at + digits] <= '7') ++digits;
        text += static_cast<char>(std::stoi(a.substr(at, digits), nullptr, 8));
        at += digits - 1;
      } else {
        text += c;
      }
    }
    return text;
  }
  /// Whether argument `i`, a set of flags, holds `flag`.
  bool HasFlag(std::size_t i, const std::string& flag) const {
    std::istringstream flags(i < arguments.size() ? arguments[i] : "");
    for (std::string f; std::getline(flags, f, '|');) {
      if (f == flag) return true;
    }
    return false;
  }
  /// What it returned: -1 when it failed, or is still under way.
  long Returned() const { return finished ? std::strtol(result.c_str(), nullptr, 0) : -1; }
  /// Whether strace failed or delayed it.
  bool Tampered() const {
    return result.find("(INJECTED)") != std::string::npos ||
           result.find("(DELAYED)") != std::string::npos;
  }
  /// The -e inject= argument for exactly this call: "close:error=EIO:when=5".
  std::string Inject(const std::string& what) const {
    return name + ":" + what + ":when=" + std::to_string(ordinal);
  }
};

inline std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.name << "(";
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    out << (i ? ", " : "") << call.arguments[i];
  }
  return out << (call.finished ? ") = " + call.result : " <under way>");
}

/// The calls in a strace log, in order; other lines (signals, the end) are
/// left out.
inline std::vector<Call> ReadTrace(const fs::path& log) {
  std::vector<Call> calls;
  std::map<std::string, int> counts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    Call call;
    std::size_t at = line.find(' ');
    std::size_t open = line.find('(');
    if (at == std::string::npos || open == std::string::npos || open < at) continue;
    call.pid = static_cast<pid_t>(std::atoi(line.c_str()));
    while (at < open && line[at] == ' ') ++at;  // strace pads short pids
    call.name = line.substr(at, open - at);
    if (call.name.empty() || !std::isalpha(static_cast<unsigned char>(call.name[0]))) continue;
    // Arguments end at the parenthesis that closes the call; commas in
    // strings, arrays and structures do not split them.
    int depth = 0;
    bool quoted = false;
    std::string argument;
    for (at = open + 1; at < line.size(); ++at) {
      char c = line[at];
      if (quoted) {
        if (c == '\\' && at + 1 < line.size()) {
          argument += {c, line[++at]};
          continue;
        }
        if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (c == ')' || (c == ',' && depth == 0)) {
        if (!argument.empty() || c == ',') call.arguments.push_back(argument);
        argument.clear();
        if (c == ')') break;
        if (at + 1 < line.size() && line[at + 1] == ' ') ++at;
        continue;
      }
      argument += c;
    }
    if (at == line.size() && !argument.empty()) call.arguments.push_back(argument);
    std::size_t equals = line.find("= ", at);
    call.finished = at < line.size() && equals != std::string::npos;
    if (call.finished) call.result = line.substr(equals + 2);
    call.ordinal = ++counts[call.name];
    calls.push_back(call);
  }
  return calls;
}

/// The first call for which `match` holds, after `after` if that is given;
/// or nullptr.
template <typename Match>
const Call* Find(const std::vector<Call>& calls, Match match, const Call* after = nullptr) {
  for (const Call& call : calls) {
    if (after != nullptr && &call <= after) continue;
    if (match(call)) return &call;
  }
  return nullptr;
}

/// Why strace cannot be used on the program here, or "".
inline std::string StraceCannotSeeIt() {
  if (IsWindowsProgram() || HasRunner()) return "strace sees the system calls of a program alone";
  return "";
}

/// `options`, with the program run under strace: every call it makes is
/// logged to `log`, and `inject` (a -e inject= argument, or "") tampers with
/// one of them.
inline Options UnderStrace(const fs::path& log, const std::string& inject = "",
                           Options options = {}) {
  options.prefix = {"strace", "-f", "-qq", "-o", log.string()};
  // LeakSanitizer cannot work in a traced process, and says so by failing.
  if (kSanitized) options.environment.push_back("ASAN_OPTIONS=detect_leaks=0");
  if (!inject.empty()) options.prefix.insert(options.prefix.end(), {"-e", "inject=" + inject});
  options.prefix.push_back("--");
  return options;
}

/// Whether the program is held in `meant`, a call that strace delays: it
/// is the last call logged (strace logs a call on entry, and its result
/// when it returns, or, with delay_exit, as the delay begins).
inline bool Held(const std::vector<Call>& calls, const Call& meant) {
  return !calls.empty() && calls.back().name == meant.name && calls.back().ordinal == meant.ordinal;
}

/// Waits until the program is held in `meant`; returns it as logged, or a
/// call without a name if the program ended first, or after 30 s.
inline Call WaitUntilHeld(Child& child, const fs::path& log, const Call& meant) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = child.Running();
    const std::vector<Call> calls = ReadTrace(log);
    if (Held(calls, meant)) return calls.back();
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

}  // namespace vorcask::e2e

#endif  // VORCASK_TESTS_E2E_STRACE_H_
