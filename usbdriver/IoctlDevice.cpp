// The codes about the device rather than its pipes: its power state set on
// request, and its location and friendly name as 8-bit text. A text comes
// back cut to the output buffer with its terminating zero, and Information
// counts the characters and the zero.
#include "IoctlHandlers.h"

#include "PoolMemory.h"

namespace {

// A UNICODE_STRING holds at most this many characters.
constexpr ULONG kMostCharacters = 32767;

// The property as UTF-16 into pool memory sized to it (first tried at the
// size the output buffer calls for); bytes is what the property took.
NTSTATUS QueryText(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property, ULONG guess,
                   PoolPtr<WCHAR>& text, ULONG& bytes)
{
    ULONG size = guess;
    for (int attempt = 0; attempt < 2; ++attempt) {
        text = AllocateZeroed<WCHAR>(size, AllocationTag());
        if (!text) {
            return STATUS_NO_MEMORY;
        }
        bytes = 0;
        const NTSTATUS status =
            IoGetDeviceProperty(physicalDevice, property, size, text.Get(), &bytes);
        if (status != STATUS_BUFFER_TOO_SMALL || bytes <= size) {
            return status;
        }
        size = bytes;
    }
    return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS ReturnText(PDEVICE_OBJECT device, PIRP irp, bool friendlyName)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.Out == 0 || !buffer.Data) {
        return Refuse(irp);
    }
    const ULONG room = buffer.Out < kMostCharacters ? buffer.Out : kMostCharacters;
    PDEVICE_OBJECT physical = ExtensionOf(device)->PhysicalDevice;
    PoolPtr<WCHAR> text;
    ULONG bytes = 0;
    NTSTATUS status = QueryText(
        physical, friendlyName ? DevicePropertyFriendlyName : DevicePropertyLocationInformation,
        room * sizeof(WCHAR), text, bytes);
    if (friendlyName && !NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL &&
        status != STATUS_NO_MEMORY) {
        status =
            QueryText(physical, DevicePropertyDeviceDescription, room * sizeof(WCHAR), text, bytes);
    }
    if (!NT_SUCCESS(status)) {
        return Refuse(irp, status);
    }
    ULONG characters = 0;
    while (characters < bytes / sizeof(WCHAR) && characters < room - 1 &&
           text.Get()[characters] != 0) {
        ++characters;
    }
    UNICODE_STRING wide;
    wide.Buffer = text.Get();
    wide.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    wide.MaximumLength = wide.Length;
    ANSI_STRING narrow;
    narrow.Buffer = reinterpret_cast<PCHAR>(buffer.Data);
    narrow.Length = 0;
    narrow.MaximumLength = static_cast<USHORT>(room);
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE))) {
        narrow.Length = 0;
    }
    const ULONG length = narrow.Length < room ? narrow.Length : room - 1;
    buffer.Data[length] = 0;
    return Answer(irp, length + 1);
}

} // namespace

NTSTATUS SetPowerState(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.In != sizeof(ULONG) || !buffer.Data) {
        return Refuse(irp);
    }
    ULONG state = 0;
    RtlCopyMemory(&state, buffer.Data, sizeof state);
    if (state < PowerDeviceD0 || state > PowerDeviceD3) {
        return Refuse(irp);
    }
    POWER_CONTEXT* context = NewPowerContext(device, nullptr, irp);
    if (!context) {
        return Refuse(irp, STATUS_NO_MEMORY);
    }
    IoMarkIrpPending(irp);
    const NTSTATUS status = RequestDevicePower(device, state, context);
    if (!NT_SUCCESS(status)) {
        // No callback will come: completed here, once, with the code's
        // Information of 4 (never past the output buffer).
        ExFreePool(context);
        irp->IoStatus.Status = status;
        Answer(irp, sizeof(ULONG));
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

NTSTATUS GetLocation(PDEVICE_OBJECT device, PIRP irp)
{
    return ReturnText(device, irp, false);
}

NTSTATUS GetFriendlyName(PDEVICE_OBJECT device, PIRP irp)
{
    return ReturnText(device, irp, true);
}
