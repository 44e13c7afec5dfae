// The two transfer codes: a control transfer on endpoint 0 and a transfer on
// a pipe, each with a UsbTransferHeader in front of its data in one buffer.
// The header comes from any caller: its data range and packet array must lie
// inside both the input and the output before anything is allocated or
// sent. The NT line's build reports transfer failures in the header; the
// older line's fails the I/O control itself.
#include "IoctlHandlers.h"

#include "PoolMemory.h"

namespace {

// DataOffset at or past the packet array, the packet array at 38 in whole
// entries, and both the array and dataLength bytes at DataOffset inside
// both lengths.
bool HeaderRangesFit(const UsbTransferHeader& header, ULONG in, ULONG out, ULONG dataLength)
{
    const ULONGLONG limit = in < out ? in : out;
    const ULONGLONG packets = header.IsoPacketLength;
    if (packets != 0
            ? header.IsoPacketOffset != usbdrv::kHeaderSize ||
                  packets % sizeof(UsbIsoPacketEntry) != 0
            : header.IsoPacketOffset != 0 && header.IsoPacketOffset != usbdrv::kHeaderSize) {
        return false;
    }
    return usbdrv::kHeaderSize + packets <= limit &&
           header.DataOffset >= usbdrv::kHeaderSize + packets &&
           static_cast<ULONGLONG>(header.DataOffset) + dataLength <= limit;
}

bool OlderLineBuild(PDEVICE_OBJECT device)
{
    return OlderLine(ExtensionOf(device));
}

// A pipe transfer that did not start, before its request was marked
// pending: the NT line answers success with the status words in the header
// and the whole buffer; the older line fails the I/O control.
NTSTATUS NotStarted(PDEVICE_OBJECT device, PIRP irp, UsbTransferHeader& header, NTSTATUS status)
{
    if (OlderLineBuild(device)) {
        return Refuse(irp, status);
    }
    header.NtStatus = static_cast<uint32_t>(status);
    header.UsbdStatus = static_cast<uint32_t>(USBD_STATUS_CANCELED);
    return Answer(irp, IoctlBufferOf(irp).Out);
}

// The transfer engine's callback: the status words of the last chunk, the
// bytes received copied to the caller's data, then one completion; a
// request cancelled under way completes as cancelled.
void PipeTransferDone(PDEVICE_OBJECT device, PVOID unused, PVOID context)
{
    (void)device;
    (void)unused;
    auto* record = static_cast<TRANSFER_RECORD*>(context);
    PIRP irp = record->ClientRequest;
    if (record->Cancelled) {
        // The caller gave the request up: nothing goes back to it.
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return;
    }
    UsbTransferHeader* header = record->Header;
    header->NtStatus = static_cast<uint32_t>(record->NtStatus);
    header->UsbdStatus = static_cast<uint32_t>(record->UsbdStatus);
    if (record->In && record->BytesTransferred) {
        RtlCopyMemory(reinterpret_cast<PUCHAR>(header) + header->DataOffset, record->DataBuffer,
                      record->BytesTransferred);
    }
    header->DataLength = record->BytesTransferred;
    irp->IoStatus.Status = STATUS_SUCCESS;
    Answer(irp, usbdrv::kHeaderSize + header->IsoPacketLength + record->BytesTransferred);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

} // namespace

NTSTATUS ControlTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.In < usbdrv::kHeaderSize || buffer.Out < usbdrv::kHeaderSize || !buffer.Data) {
        return Refuse(irp);
    }
    auto& header = *reinterpret_cast<UsbTransferHeader*>(buffer.Data);
    if (!HeaderRangesFit(header, buffer.In, buffer.Out, header.wLength)) {
        return Refuse(irp);
    }
    const ULONG length = header.wLength;
    PoolPtr<UCHAR> data;
    if (length) {
        data = AllocateZeroed<UCHAR>(length, AllocationTag());
        if (!data) {
            if (OlderLineBuild(device)) {
                return Refuse(irp, STATUS_NO_MEMORY);
            }
            header.NtStatus = static_cast<uint32_t>(STATUS_NO_MEMORY);
            header.UsbdStatus = static_cast<uint32_t>(USBD_STATUS_CANCELED);
            return Answer(irp, usbdrv::kHeaderSize);
        }
    }
    const bool in = (header.bmRequestType & USB_ENDPOINT_DIRECTION_MASK) != 0;
    if (!in && length) {
        RtlCopyMemory(data.Get(), buffer.Data + header.DataOffset, length);
    }
    ULONG count = 0;
    const NTSTATUS status = SendControlRequest(device, header, data.Get(), &count);
    // A time-out (0x102) is a failure too, though not an error status.
    if (status != STATUS_SUCCESS) {
        if (OlderLineBuild(device)) {
            return Refuse(irp, status);
        }
        // A request that was never sent (unsupported) leaves UsbdStatus as it came.
        header.NtStatus = static_cast<uint32_t>(status);
        return Answer(irp, usbdrv::kHeaderSize);
    }
    if (in && count) {
        RtlCopyMemory(buffer.Data + header.DataOffset, data.Get(), count);
    }
    return Answer(irp, usbdrv::kHeaderSize + count);
}

NTSTATUS PipeTransfer(PDEVICE_OBJECT device, PIRP irp)
{
    const IOCTL_BUFFER buffer = IoctlBufferOf(irp);
    if (buffer.In < usbdrv::kHeaderSize || buffer.Out < usbdrv::kHeaderSize || !buffer.Data) {
        return Refuse(irp);
    }
    auto& header = *reinterpret_cast<UsbTransferHeader*>(buffer.Data);
    if (!HeaderRangesFit(header, buffer.In, buffer.Out, header.DataLength)) {
        return Refuse(irp);
    }
    const ULONG length = header.DataLength;
    const ULONG bytes = length ? length : 1;
    auto first = AllocateZeroed<UCHAR>(bytes, AllocationTag());
    auto second = AllocateZeroed<UCHAR>(bytes, AllocationTag());
    auto record = AllocateZeroed<TRANSFER_RECORD>(sizeof(TRANSFER_RECORD), AllocationTag());
    if (!first || !second || !record) {
        return NotStarted(device, irp, header, STATUS_INSUFFICIENT_RESOURCES);
    }
    PIPE_SNAPSHOT pipe;
    if (!SnapshotPipe(device, header.EndpointAddress, &pipe)) {
        return NotStarted(device, irp, header, STATUS_INVALID_PARAMETER);
    }
    const UCHAR direction = pipe.Type == UsbdPipeTypeControl ? header.bmRequestType : pipe.Address;
    record->In = (direction & USB_ENDPOINT_DIRECTION_MASK) ? 1 : 0;
    if (!record->In && length) {
        RtlCopyMemory(first.Get(), buffer.Data + header.DataOffset, length);
        RtlCopyMemory(second.Get(), buffer.Data + header.DataOffset, length);
    }
    record->Header = &header;
    record->PipeTransfer = 1;
    record->ClientRequest = irp;
    record->DataBuffer = first.Get();
    IoMarkIrpPending(irp);
    const NTSTATUS status =
        StartTransfer(device, header.EndpointAddress, first.Get(), second.Get(), length, &header,
                      buffer.In < buffer.Out ? buffer.In : buffer.Out, PipeTransferDone,
                      record.Get(), OwnDataBuffer | OwnCallbackContext | OwnSecondBuffer);
    if (status == STATUS_PENDING) {
        first.Release();
        second.Release();
        record.Release();
        return STATUS_PENDING;
    }
    // Marked pending: this handler completes it, once, and answers pending.
    irp->IoStatus.Status = NotStarted(device, irp, header, status);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}
