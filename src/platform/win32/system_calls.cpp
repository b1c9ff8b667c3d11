// SPDX-License-Identifier: MIT
#include "platform/win32/system_calls.h"

#include "platform/win32/errors.h"

namespace vorcask::platform {
namespace {

NTSTATUS NTAPI Create(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* object,
                      IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG attributes, ULONG share,
                      ULONG disposition, ULONG options, void* extended, ULONG extended_size) {
  static const auto create = FromNtdll<decltype(&Create)>("NtCreateFile");
  return create != nullptr ? create(handle, access, object, status, size, attributes, share,
                                    disposition, options, extended, extended_size)
                           : kProcedureNotFound;
}

NTSTATUS NTAPI SetInformation(HANDLE handle, IO_STATUS_BLOCK* status, void* info, ULONG size,
                              FILE_INFORMATION_CLASS kind) {
  static const auto set = FromNtdll<decltype(&SetInformation)>("NtSetInformationFile");
  return set != nullptr ? set(handle, status, info, size, kind) : kProcedureNotFound;
}

NTSTATUS NTAPI QueryVolume(HANDLE handle, IO_STATUS_BLOCK* status, void* info, ULONG size,
                           FS_INFORMATION_CLASS kind) {
  static const auto query = FromNtdll<decltype(&QueryVolume)>("NtQueryVolumeInformationFile");
  return query != nullptr ? query(handle, status, info, size, kind) : kProcedureNotFound;
}

}  // namespace

SystemCalls system_calls = {CreateFileW,      Create,      SetInformation,
                            QueryVolume,      ReadFile,    WriteFile,
                            FlushFileBuffers, CloseHandle, TerminateProcess};

}  // namespace vorcask::platform
