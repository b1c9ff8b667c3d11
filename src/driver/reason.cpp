// SPDX-License-Identifier: MIT
#include "driver/reason.h"

#include "rules/warnings.h"

namespace vorcask {

// Turns a failed step and its platform failure into one line of text. ReasonLine asks Reason for
// the explanation first, and only if there is one does it join the prefix, the verb from Verb and
// the quoted path in front of it. The functions share no state, so they can be called in any
// order.
std::string_view Verb(Step step) {
  switch (step) {
    case Step::kRead:
      return "read";
    case Step::kCreate:
      return "create";
    case Step::kWrite:
      return "write";
    case Step::kRemove:
      return "remove";
  }
  return "";
}

// The cause alone picks the words, except for kNoPermission, which also looks at the step, and
// kSystem, which also needs the failure's code. The wording must differ between causes within a
// step, since the unit test compares whole strings.
std::string Reason(Step step, const platform::Failure& failure) {
  using platform::Cause;
  switch (failure.cause) {
    // This empty string is what makes ReasonLine return no line at all.
    case Cause::kNone:
      return "";
    case Cause::kNoSuchFile:
      return "there is no such file or folder";
    case Cause::kFolder:
      return "it is a folder";
    case Cause::kNoPermission:
      switch (step) {
        case Step::kRead:
          return "this user may not read it";
        case Step::kCreate:
          return "this user may not replace it, or make files in its folder";
        case Step::kWrite:
          return "permission denied";
        case Step::kRemove:
          return "this user may not remove it";
      }
      // Reached only by a step value outside the enumeration, as the four cases above all return.
      return "permission denied";
    case Cause::kNotAFile:
      return "it is not an ordinary file (a FIFO, a socket or a device)";
    case Cause::kDiskFull:
      return "the disk is full";
    case Cause::kFileSizeLimit:
      return "it would pass the file-size limit";
    case Cause::kHeld:
      return "another program has it open";
    case Cause::kReadOnlyFileSystem:
      return "the file system is read-only";
    case Cause::kNameTooLong:
      return "the name is too long";
    case Cause::kIo:
      return "the disk reported an input/output error";
    case Cause::kNoMemory:
      return "there is not enough memory";
    case Cause::kSystem:
      // The one text not fixed here: code 5 gives whatever the system says for its error 5.
      return platform::SystemMessage(failure.code);
    case Cause::kChanged:
      return "it changed during the run";
    case Cause::kWrongSize:
      return "it held fewer or more bytes than its size";
    case Cause::kNoFileName:
      return "the path names no file";
    case Cause::kIsTheInput:
      return "it is the input itself";
    case Cause::kMountPoint:
      return "a file is mounted at that name";
    case Cause::kFixed:
      return "it or its folder is immutable or append-only";
    case Cause::kStickyFolder:
      return "it is another user's, in a sticky folder";
    case Cause::kAclUnreadable:
      return "its ACL cannot be read";
    case Cause::kAclCannotPass:
      return "its ACL names owners that the new image cannot keep";
    case Cause::kNoRenames:
      return "nothing may be renamed over it in its folder";
    case Cause::kStream:
      return "the colon makes it a stream of another file";
    case Cause::kNotOnADisk:
      return "it leads to a device or a pipe";
    case Cause::kReadOnlyFile:
      return "it is read-only";
    case Cause::kMayNotReplace:
      return "this user may not replace it";
    case Cause::kMayNotMakeFiles:
      return "this user may not make files in its folder";
  }
  return "";
}

std::string ReasonLine(Step step, std::string_view path, const platform::Failure& failure,
                       std::string_view prefix) {
  const std::string reason = Reason(step, failure);
  // Checked before anything is appended, so that no failure yields "" and not a bare "cannot
  // create" with a path.
  if (reason.empty()) return "";
  std::string line(prefix);
  line += "cannot ";
  line += Verb(step);
  line += ' ';
  // Quoting keeps the line whole: a newline in the path comes out as \x0A.
  line += Quoted(path);
  line += ": ";
  line += reason;
  return line;
}

}  // namespace vorcask
