// The firmware script replayed at device start: a file of records, each a
// control request on endpoint 0 with the configuration and alternate
// setting it needs. The file is outside input: every record must hold its
// head, its stated size and its data inside the buffer and name an
// interface the configuration has; anything else ends the replay with
// STATUS_INVALID_PARAMETER, never a read or write outside the buffer.
#include "DeviceLayer.h"

#include "PoolMemory.h"

namespace {

// FirmwareScriptRecord: offsets of its little-endian head.
constexpr ULONG kHeadSize = 32;
constexpr ULONG kRecordSizeAt = 4;
constexpr ULONG kHeadSizeAt = 8;
constexpr ULONG kSkipAt = 10;
constexpr ULONG kConfigurationAt = 11;
constexpr ULONG kInterfaceAt = 12;
constexpr ULONG kAlternateAt = 13;
constexpr ULONG kFlagAt = 14;
constexpr ULONG kRequestTypeAt = 15;
constexpr ULONG kRequestAt = 16;
constexpr ULONG kValueAt = 18;
constexpr ULONG kIndexAt = 20;
constexpr ULONG kTimeoutAt = 24;
constexpr ULONG kDataLengthAt = 28;

ULONG Read32(const UCHAR* at)
{
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 |
           static_cast<ULONG>(at[2]) << 16 | static_cast<ULONG>(at[3]) << 24;
}

USHORT Read16(const UCHAR* at)
{
    return static_cast<USHORT>(at[0] | at[1] << 8);
}

void Write32(UCHAR* at, ULONG value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

// One record that fits its size (checked by the walk). A record that is
// skipped answers success; a non-zero flag asks only for the switches.
NTSTATUS ExecuteScriptRecord(PDEVICE_OBJECT device, PUCHAR record, ULONG size)
{
    const ULONG dataLength = Read32(record + kDataLengthAt);
    if (Read16(record + kHeadSizeAt) < kHeadSize || record[kSkipAt] != 0 ||
        (dataLength != 0 && dataLength + 1 == size - kHeadSize)) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (record[kConfigurationAt] != EngineOf(device)->CurrentConfiguration) {
        status = SelectConfiguration(device, record[kConfigurationAt]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    INTERFACE_SNAPSHOT entry;
    if (!SnapshotInterfaceNumber(device, record[kInterfaceAt], &entry)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (record[kAlternateAt] != entry.AlternateSetting) {
        status = SelectAltSetting(device, record[kInterfaceAt], record[kAlternateAt]);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (record[kFlagAt] != 0) {
        return STATUS_SUCCESS;
    }
    UsbTransferHeader header;
    RtlZeroMemory(&header, sizeof header);
    header.bmRequestType = record[kRequestTypeAt];
    header.bRequest = record[kRequestAt];
    header.wValue = Read16(record + kValueAt);
    header.wIndex = Read16(record + kIndexAt);
    header.wLength = static_cast<uint16_t>(dataLength);
    header.TimeoutSeconds = Read32(record + kTimeoutAt);
    ULONG transferred = 0;
    status = SendControlRequest(device, header, record + kHeadSize, &transferred);
    Write32(record + kDataLengthAt, transferred);
    return status;
}

} // namespace

NTSTATUS ExecuteScript(PDEVICE_OBJECT device, PUCHAR buffer, ULONG length)
{
    if (length < kHeadSize) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG offset = 0; offset < length;) {
        const ULONG left = length - offset;
        PUCHAR record = buffer + offset;
        if (left < kHeadSize || !RtlEqualMemory(record, "QSPT", 4)) {
            return STATUS_INVALID_PARAMETER;
        }
        const ULONG size = Read32(record + kRecordSizeAt);
        if (size < kHeadSize || size > left ||
            kHeadSize + static_cast<ULONGLONG>(Read32(record + kDataLengthAt)) > size) {
            return STATUS_INVALID_PARAMETER;
        }
        status = ExecuteScriptRecord(device, record, size);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        offset += size;
    }
    return status;
}

NTSTATUS ExecuteScriptFile(PDEVICE_OBJECT device, PUNICODE_STRING path)
{
    HANDLE file = nullptr;
    NTSTATUS status = OpenKernelFile(path, FALSE, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG size = KernelFileSize(file);
    if (size == 0) {
        CloseKernelFile(file);
        return STATUS_INVALID_PARAMETER;
    }
    auto buffer =
        size < 0xFFFFFFFFu ? AllocateZeroed<UCHAR>(size + 1u, AllocationTag()) : PoolPtr<UCHAR>();
    if (!buffer) {
        CloseKernelFile(file);
        return STATUS_NO_MEMORY;
    }
    ULONG read = 0;
    status = ReadKernelFile(file, buffer.Get(), size, &read);
    if (NT_SUCCESS(status) && read != 0) {
        status = ExecuteScript(device, buffer.Get(), read);
    }
    CloseKernelFile(file);
    return status;
}
