// The kernel's file namespace as a driver reads it: object-manager paths
// mapped to folders of the machine, opened for synchronous reading with
// kernel handles, their size and their bytes.
#include <filesystem>
#include <fstream>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;

namespace {

constexpr ULONG_PTR kFileOpened = 1;

// Folds the letters A to Z only and leaves other characters alone. The length never changes, so a
// prefix length measured on unfolded text also fits the folded one.
std::wstring Folded(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return text;
}

// The machine's path for an object-manager path; empty when no prefix maps it.
std::wstring MachinePath(const std::wstring& name)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    const std::wstring folded = Folded(name);
    // The first prefix that matches wins, so where prefixes overlap, their order in the table
    // decides.
    for (const auto& [prefix, folder] : state.fileNamespace) {
        if (folded.compare(0, prefix.size(), Folded(prefix)) == 0) {
            return folder + name.substr(prefix.size());
        }
    }
    return {};
}

// The machine path of an open file handle, or empty.
std::wstring FileOf(HANDLE handle)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.handles.find(handle);
    // An unknown handle and a handle of another kind look the same to the callers, which answer
    // both with STATUS_INVALID_HANDLE.
    if (found == state.handles.end() || found->second.kind != HandleKind::File) {
        return {};
    }
    return found->second.hostPath;
}

// Reported at the routine's entry; the call then fails.
bool AtPassive() noexcept
{
    return KeGetCurrentIrql() == PASSIVE_LEVEL;
}

} // namespace

// Turns the object name into a machine path and hands out a handle that stands for that path. No
// machine file stays open behind it: ZwQueryInformationFile and ZwReadFile go back to the path on
// each call. The status is returned and also stored in the status block, and the handle is null
// unless the open succeeds.
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes,
                      PIO_STATUS_BLOCK ioStatus, PLARGE_INTEGER allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, PVOID eaBuffer, ULONG eaLength,
                      std::source_location place)
{
    RequirePassive("ZwCreateFile", place);
    (void)allocationSize;
    (void)fileAttributes;
    (void)shareAccess;
    (void)eaBuffer;
    (void)eaLength;
    kernelhost::core::NoteLastPlace(place);
    *fileHandle = nullptr;
    ioStatus->Information = 0;
    if (!AtPassive()) {
        return ioStatus->Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    // This and the next check only report; the open goes on afterwards.
    if (!(attributes->Attributes & OBJ_KERNEL_HANDLE)) {
        Report("file opened by a driver without a kernel handle", "", place);
    }
    if (!(createOptions & FILE_SYNCHRONOUS_IO_NONALERT)) {
        Report("file opened by a driver for asynchronous I/O", "the host serves synchronous reads",
               place);
    }
    // Only reading is served: the write mode is refused.
    if ((desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) || createDisposition != FILE_OPEN) {
        return ioStatus->Status = STATUS_ACCESS_DENIED;
    }
    const PUNICODE_STRING name = attributes->ObjectName;
    // The name is counted and may lack a terminator, so the string is built from Length, which is
    // in bytes. A missing name becomes an empty string.
    const std::wstring path =
        MachinePath(name && name->Buffer ? std::wstring(name->Buffer, name->Length / sizeof(WCHAR))
                                         : std::wstring());
    if (path.empty()) {
        return ioStatus->Status = STATUS_OBJECT_PATH_NOT_FOUND;
    }
    std::error_code error;
    // With the error code argument a failing lookup yields false instead of throwing. A folder is
    // refused here just like a missing file.
    if (!std::filesystem::is_regular_file(path, error)) {
        return ioStatus->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    // The counter moves before it is used: from 100, the next handles are 104 and 108. Steps of
    // four follow the Windows habit of handle values divisible by four.
    const auto handle = reinterpret_cast<HANDLE>(state.nextHandle += 4);
    state.handles[handle] = {HandleKind::File, nullptr, {}, path};
    *fileHandle = handle;
    ioStatus->Information = kFileOpened;
    return ioStatus->Status = STATUS_SUCCESS;
}

// Answers FileStandardInformation only, with the size the file has on the machine at the time of
// the call.
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                ULONG length, FILE_INFORMATION_CLASS informationClass,
                                std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("ZwQueryInformationFile", place);
    ioStatus->Information = 0;
    const std::wstring path = FileOf(fileHandle);
    if (path.empty()) {
        return ioStatus->Status = STATUS_INVALID_HANDLE;
    }
    if (informationClass != FileStandardInformation || length < sizeof(FILE_STANDARD_INFORMATION)) {
        return ioStatus->Status = STATUS_INVALID_PARAMETER;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return ioStatus->Status = STATUS_UNSUCCESSFUL;
    }
    FILE_STANDARD_INFORMATION standard{};
    standard.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    // Rounds up to whole blocks of 4096: 5000 bytes give 8192, 4096 stay 4096 and an empty file
    // gives 0.
    standard.AllocationSize.QuadPart = static_cast<LONGLONG>((size + 4095) / 4096 * 4096);
    standard.NumberOfLinks = 1;
    std::memcpy(information, &standard, sizeof standard);
    ioStatus->Information = sizeof standard;
    return ioStatus->Status = STATUS_SUCCESS;
}

// Opens the file afresh for each read and keeps no position between calls, so a null offset means
// the start of the file. The event, the APC and the key are ignored, since the read is finished
// when the call returns.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG key, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("ZwReadFile", place);
    (void)event;
    (void)apcRoutine;
    (void)apcContext;
    (void)key;
    ioStatus->Information = 0;
    if (!AtPassive()) {
        return ioStatus->Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::wstring path = FileOf(fileHandle);
    if (path.empty()) {
        return ioStatus->Status = STATUS_INVALID_HANDLE;
    }
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    const std::streamoff offset = byteOffset ? byteOffset->QuadPart : 0;
    // Seeking to the end first gives the size to check the offset against. In a file of 10 bytes,
    // offset 10 is already the end of the file.
    file.seekg(0, std::ios::end);
    if (!file || offset >= file.tellg()) {
        return ioStatus->Status = STATUS_END_OF_FILE;
    }
    file.seekg(offset);
    file.read(static_cast<char*>(buffer), length);
    // Near the end fewer bytes arrive than asked for, and that is still a success: 8 bytes wanted
    // at offset 6 of a 10-byte file give Information 4. Callers must go by this count, not by
    // their length.
    ioStatus->Information = static_cast<ULONG_PTR>(file.gcount());
    return ioStatus->Status = STATUS_SUCCESS;
}
