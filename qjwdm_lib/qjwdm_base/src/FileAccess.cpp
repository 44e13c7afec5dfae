// The base's file routines: open by object-manager path, size, a read from
// the start, close. Used by the firmware script replay at device start.
#include "DriverBase.h"

// Wraps the Zw file calls for reading a file in one go. The kernel handle is not tied to the
// process that opened it and stays open until CloseKernelFile. Opening for synchronous I/O means
// ReadKernelFile has its final status and count when the call returns, with no event to wait on.
NTSTATUS OpenKernelFile(PUNICODE_STRING path, BOOLEAN write, PHANDLE file)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    IO_STATUS_BLOCK status;
    if (write) {
        return ZwCreateFile(file, GENERIC_WRITE, &attributes, &status, nullptr,
                            FILE_ATTRIBUTE_NORMAL, 0, FILE_OVERWRITE_IF,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }
    return ZwCreateFile(file, GENERIC_READ, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

ULONG KernelFileSize(HANDLE file)
{
    FILE_STANDARD_INFORMATION information;
    IO_STATUS_BLOCK status;
    if (!NT_SUCCESS(ZwQueryInformationFile(file, &status, &information, sizeof information,
                                           FileStandardInformation))) {
        return 0;
    }
    // A file of 4 GB plus 10 bytes gives 10.
    return information.EndOfFile.u.LowPart;
}

NTSTATUS ReadKernelFile(HANDLE file, PVOID buffer, ULONG length, PULONG read)
{
    IO_STATUS_BLOCK status;
    status.Information = 0;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    // The explicit offset makes a repeated call read from the start again. A 100-byte file read
    // with length 4096 succeeds with a count of 100.
    const NTSTATUS result =
        ZwReadFile(file, nullptr, nullptr, nullptr, &status, buffer, length, &start, nullptr);
    *read = NT_SUCCESS(result) ? static_cast<ULONG>(status.Information) : 0;
    return result;
}

void CloseKernelFile(HANDLE file)
{
    ZwClose(file);
}
