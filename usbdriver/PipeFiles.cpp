// Pipe files: a create whose name ends in two digits opens that endpoint's
// pipe (no name: the device itself), and every read or write on such a
// handle is one transfer on the pipe, cancellable as its request or by the
// handle's cleanup. A handle whose pipe is gone fails its reads and writes
// before anything is allocated.
#include "DeviceLayer.h"

#include "PoolMemory.h"

namespace {

// The endpoint address the name's last two characters give (each a digit
// 0-9: high and low hexadecimal digit), or -1.
int AddressOf(const UNICODE_STRING& name)
{
    const ULONG characters = name.Length / sizeof(WCHAR);
    if (characters < 2 || !name.Buffer) {
        return -1;
    }
    const WCHAR high = name.Buffer[characters - 2];
    const WCHAR low = name.Buffer[characters - 1];
    if (high < L'0' || high > L'9' || low < L'0' || low > L'9') {
        return -1;
    }
    return (high - L'0') * 16 + (low - L'0');
}

void ReadWriteDone(PDEVICE_OBJECT device, PVOID unused, PVOID context)
{
    (void)device;
    (void)unused;
    auto* record = static_cast<TRANSFER_RECORD*>(context);
    PIRP irp = record->ClientRequest;
    ExFreePool(record->Header);
    // A failed or short transfer shows only as a count below the length; a
    // cancelled one as cancelled.
    irp->IoStatus.Status = record->Cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
    irp->IoStatus.Information = record->Cancelled ? 0 : record->BytesTransferred;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

ULONG IsoPackets(const PIPE_SNAPSHOT& pipe, ULONG length)
{
    if (pipe.Type != UsbdPipeTypeIsochronous || pipe.PacketSize == 0) {
        return 0;
    }
    return (length + pipe.PacketSize - 1) / pipe.PacketSize;
}

} // namespace

NTSTATUS PipeCreate(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Information = 0;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!file) {
        return STATUS_SUCCESS;
    }
    file->FsContext = nullptr;
    if (file->FileName.Length == 0) {
        return STATUS_SUCCESS; // a handle on the device itself
    }
    const int address = AddressOf(file->FileName);
    PIPE_SNAPSHOT pipe;
    if (address < 0 || !SnapshotPipe(device, static_cast<UCHAR>(address), &pipe)) {
        return STATUS_INVALID_PARAMETER;
    }
    file->FsContext = pipe.Handle;
    return STATUS_SUCCESS;
}

NTSTATUS PipeReadWrite(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const bool read = location->MajorFunction == IRP_MJ_READ;
    PFILE_OBJECT file = location->FileObject;
    PIPE_SNAPSHOT pipe;
    const bool found = file && SnapshotPipeByHandle(device, file->FsContext, &pipe);
    irp->IoStatus.Information = 0;
    if (ExtensionOf(device)->IoState != IoStateAccept) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    if (found && pipe.Type != UsbdPipeTypeControl &&
        read != ((pipe.Address & USB_ENDPOINT_DIRECTION_MASK) != 0)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    const ULONG length =
        read ? location->Parameters.Read.Length : location->Parameters.Write.Length;
    auto* data = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (length == 0 || !data) {
        return STATUS_SUCCESS;
    }
    if (!found) {
        return STATUS_UNSUCCESSFUL;
    }
    auto record = AllocateZeroed<TRANSFER_RECORD>(sizeof(TRANSFER_RECORD), AllocationTag());
    const ULONG packets = IsoPackets(pipe, length);
    const ULONGLONG headerBytes =
        usbdrv::kHeaderSize + static_cast<ULONGLONG>(packets) * sizeof(UsbIsoPacketEntry) + length;
    PoolPtr<UsbTransferHeader> header;
    if (record && headerBytes <= 0xFFFFFFFFull) {
        header =
            AllocateZeroed<UsbTransferHeader>(static_cast<SIZE_T>(headerBytes), AllocationTag());
    }
    if (!record || !header) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    header->EndpointAddress = pipe.Address;
    if (packets) {
        header->IsoPacketOffset = usbdrv::kHeaderSize;
        header->IsoPacketLength = packets * sizeof(UsbIsoPacketEntry);
    }
    header->DataOffset = usbdrv::kHeaderSize + header->IsoPacketLength;
    header->DataLength = length;
    if (!read) {
        RtlCopyMemory(reinterpret_cast<PUCHAR>(header.Get()) + header->DataOffset, data, length);
    }
    record->ClientRequest = irp;
    record->DataBuffer = data;
    record->Header = header.Get();
    record->In = read ? 1 : 0;
    IoMarkIrpPending(irp);
    const NTSTATUS status = StartTransfer(device, pipe.Address, data, nullptr, length, header.Get(),
                                          static_cast<ULONG>(headerBytes), ReadWriteDone,
                                          record.Get(), OwnCallbackContext);
    if (status == STATUS_PENDING) {
        header.Release();
        record.Release();
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}
