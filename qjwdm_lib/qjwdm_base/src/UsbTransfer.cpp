// The chunked transfer engine: a buffer of any length moves to or from one
// pipe as chunks of at most the pipe's transfer size, one in flight at a
// time, each sent from a DPC; a short, failed or last chunk ends the
// transfer and calls the caller's callback once. A transfer keeps from its
// start everything it needs of its pipe, so a switch or a new chunk size
// cannot change it under way, and it counts itself exactly once.
#include "PoolMemory.h"
#include "UsbPipeEngine.h"

namespace {

struct TRANSFER_CONTEXT {
    PDEVICE_OBJECT Device;
    ULONG Ownership;
    TRANSFER_CALLBACK* Callback;
    PVOID CallbackContext;
    PURB Urb;
    PIRP SubRequest;
    KDPC Dpc;
    PUCHAR Data;
    PVOID Second;
    ULONG TotalLength;
    UsbTransferHeader* Header;
    // What the transfer took of its pipe and of the header at its start.
    USBD_PIPE_HANDLE Pipe;
    USBD_PIPE_TYPE PipeType;
    BOOLEAN In;
    ULONG PacketSize;
    ULONG ChunkSize;
    ULONG MaxPackets;
    PIPE_COUNTERS* Counters;
    ULONG PipeIndex;
    ULONG IsoOffset;
    ULONG IsoEntries;
    ULONG HeaderBufferLength;
    ULONG Transferred;
    ULONG ChunkLength;
};

void TransferDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
NTSTATUS ChunkDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);

ULONG Packets(ULONG length, ULONG packetSize)
{
    return length == 0 ? 1 : (length + packetSize - 1) / packetSize;
}

void EndCount(PDEVICE_OBJECT device, PIPE_COUNTERS* counters, ULONG pipe)
{
    InterlockedDecrement(&counters->Pending[pipe]);
    CountTransferEnd(device);
    ReleaseCounters(counters);
}

ULONG UrbBytes(const TRANSFER_CONTEXT& transfer)
{
    switch (transfer.PipeType) {
    case UsbdPipeTypeIsochronous:
        return GET_ISO_URB_SIZE(transfer.MaxPackets);
    case UsbdPipeTypeControl:
        return sizeof(_URB_CONTROL_TRANSFER);
    default:
        return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    }
}

// Points the request block at the next chunk: length bytes at buffer.
NTSTATUS FillChunk(TRANSFER_CONTEXT& transfer, PUCHAR buffer, ULONG length)
{
    PURB urb = transfer.Urb;
    if (length > transfer.ChunkSize && transfer.TotalLength) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG flags = transfer.In ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                                    : USBD_TRANSFER_DIRECTION_OUT;
    RtlZeroMemory(urb, UrbBytes(transfer));
    transfer.ChunkLength = length;
    switch (transfer.PipeType) {
    case UsbdPipeTypeIsochronous: {
        auto& request = urb->UrbIsochronousTransfer;
        const ULONG packets = Packets(length, transfer.PacketSize);
        request.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        request.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        request.PipeHandle = transfer.Pipe;
        request.TransferFlags = flags | USBD_START_ISO_TRANSFER_ASAP;
        request.TransferBufferLength = length;
        request.TransferBuffer = buffer;
        request.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) {
            request.IsoPacket[i].Offset = i * transfer.PacketSize;
            request.IsoPacket[i].Length = transfer.PacketSize;
        }
        break;
    }
    case UsbdPipeTypeControl: {
        auto& request = urb->UrbControlTransfer;
        request.Hdr.Length = sizeof request;
        request.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
        request.PipeHandle = transfer.Pipe;
        request.TransferFlags = flags;
        request.TransferBufferLength = length;
        request.TransferBuffer = buffer;
        RtlCopyMemory(request.SetupPacket, transfer.Header, sizeof request.SetupPacket);
        break;
    }
    default: {
        auto& request = urb->UrbBulkOrInterruptTransfer;
        request.Hdr.Length = sizeof request;
        request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        request.PipeHandle = transfer.Pipe;
        request.TransferFlags = flags;
        request.TransferBufferLength = length;
        request.TransferBuffer = buffer;
        break;
    }
    }
    return STATUS_SUCCESS;
}

ULONG ChunkMoved(const TRANSFER_CONTEXT& transfer)
{
    const ULONG moved = transfer.PipeType == UsbdPipeTypeIsochronous
                            ? transfer.Urb->UrbIsochronousTransfer.TransferBufferLength
                        : transfer.PipeType == UsbdPipeTypeControl
                            ? transfer.Urb->UrbControlTransfer.TransferBufferLength
                            : transfer.Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    return moved < transfer.ChunkLength ? moved : transfer.ChunkLength;
}

// Each packet's status and length go to the header's packet array, only
// where an entry lies wholly inside the caller's buffer behind the header.
void RecordPackets(const TRANSFER_CONTEXT& transfer)
{
    if (transfer.PipeType != UsbdPipeTypeIsochronous || !transfer.Header || !transfer.IsoOffset) {
        return;
    }
    const auto& request = transfer.Urb->UrbIsochronousTransfer;
    const ULONG first = transfer.Transferred / transfer.PacketSize;
    auto* base = reinterpret_cast<PUCHAR>(transfer.Header);
    for (ULONG i = 0; i < request.NumberOfPackets; ++i) {
        const ULONG index = first + i;
        const ULONGLONG offset =
            transfer.IsoOffset + static_cast<ULONGLONG>(index) * sizeof(UsbIsoPacketEntry);
        if (index >= transfer.IsoEntries || offset < sizeof(UsbTransferHeader) ||
            offset + sizeof(UsbIsoPacketEntry) > transfer.HeaderBufferLength) {
            break;
        }
        UsbIsoPacketEntry entry;
        entry.UsbdStatus = static_cast<uint32_t>(request.IsoPacket[i].Status);
        entry.Length = request.IsoPacket[i].Length;
        RtlCopyMemory(base + offset, &entry, sizeof entry);
    }
}

// The end: the callback once, everything the transfer owns freed, and the
// counts last, so that a device seen idle has no transfer memory left.
void Finish(TRANSFER_CONTEXT* transfer)
{
    PDEVICE_OBJECT device = transfer->Device;
    PIPE_COUNTERS* counters = transfer->Counters;
    const ULONG pipe = transfer->PipeIndex;
    transfer->Callback(device, nullptr, transfer->CallbackContext);
    if (transfer->SubRequest) {
        IoFreeIrp(transfer->SubRequest);
    }
    ExFreePool(transfer->Urb);
    if ((transfer->Ownership & OwnDataBuffer) && transfer->Data) {
        ExFreePool(transfer->Data);
    }
    if ((transfer->Ownership & OwnSecondBuffer) && transfer->Second) {
        ExFreePool(transfer->Second);
    }
    if (transfer->Ownership & OwnCallbackContext) {
        ExFreePool(transfer->CallbackContext);
    }
    ExFreePool(transfer);
    EndCount(device, counters, pipe);
}

void TransferDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    (void)dpc;
    (void)argument1;
    (void)argument2;
    auto* transfer = static_cast<TRANSFER_CONTEXT*>(context);
    PDEVICE_OBJECT lower = ExtensionOf(transfer->Device)->LowerDevice;
    if (transfer->SubRequest) {
        IoReuseIrp(transfer->SubRequest, STATUS_SUCCESS);
    } else {
        transfer->SubRequest = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
    }
    if (!transfer->SubRequest) {
        // Nothing was sent: the transfer ends as a failure, not as 0 bytes done.
        auto* record = static_cast<TRANSFER_RECORD*>(transfer->CallbackContext);
        record->NtStatus = STATUS_INSUFFICIENT_RESOURCES;
        record->UsbdStatus = USBD_STATUS_SUCCESS;
        Finish(transfer);
        return;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer->SubRequest);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = transfer->Urb;
    IoSetCompletionRoutine(transfer->SubRequest, ChunkDone, transfer, TRUE, TRUE, TRUE);
    IoCallDriver(lower, transfer->SubRequest);
}

NTSTATUS ChunkDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    auto* transfer = static_cast<TRANSFER_CONTEXT*>(context);
    auto* record = static_cast<TRANSFER_RECORD*>(transfer->CallbackContext);
    const NTSTATUS status = irp->IoStatus.Status;
    record->NtStatus = status;
    record->UsbdStatus = transfer->Urb->UrbHeader.Status;
    RecordPackets(*transfer);
    const ULONG moved = ChunkMoved(*transfer);
    transfer->Transferred += moved;
    record->BytesTransferred = transfer->Transferred;
    if (NT_SUCCESS(status) && transfer->Transferred < transfer->TotalLength &&
        moved == transfer->ChunkLength) {
        const ULONG left = transfer->TotalLength - transfer->Transferred;
        if (NT_SUCCESS(FillChunk(*transfer, transfer->Data + transfer->Transferred,
                                 left < transfer->ChunkSize ? left : transfer->ChunkSize)) &&
            KeInsertQueueDpc(&transfer->Dpc, nullptr, nullptr)) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    Finish(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Takes the pipe's record under the engine's lock and counts the transfer.
NTSTATUS ClaimPipe(PDEVICE_OBJECT device, UCHAR endpointAddress, UsbTransferHeader* header,
                   TRANSFER_CONTEXT& transfer)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&engine->Lock, &irql);
    ULONG interfaceIndex = 0;
    ULONG pipeIndex = 0;
    PUSBD_PIPE_INFORMATION pipe =
        engine->Reconfiguring ? nullptr
                              : FindPipe(device, endpointAddress, &interfaceIndex, &pipeIndex);
    if (engine->Reconfiguring) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (!pipe || !engine->Interfaces[interfaceIndex].Counters) {
        status = STATUS_INVALID_PARAMETER;
    } else if (engine->Interfaces[interfaceIndex].Switching) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        transfer.Pipe = pipe->PipeHandle;
        transfer.PipeType = pipe->PipeType;
        transfer.PacketSize = pipe->MaximumPacketSize;
        transfer.ChunkSize = pipe->MaximumTransferSize;
        transfer.In = pipe->PipeType == UsbdPipeTypeControl
                          ? (header && (header->bmRequestType & 0x80))
                          : (pipe->EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
        const bool noChunks = transfer.TotalLength && transfer.ChunkSize == 0;
        const bool noPackets =
            transfer.PipeType == UsbdPipeTypeIsochronous && transfer.PacketSize == 0;
        const bool noSetup = transfer.PipeType == UsbdPipeTypeControl && !header;
        if (noChunks || noPackets || noSetup) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            transfer.Counters = engine->Interfaces[interfaceIndex].Counters;
            transfer.PipeIndex = pipeIndex;
            InterlockedIncrement(&transfer.Counters->References);
            InterlockedIncrement(&transfer.Counters->Pending[pipeIndex]);
            CountTransferStart(device);
        }
    }
    KeReleaseSpinLock(&engine->Lock, irql);
    return status;
}

} // namespace

NTSTATUS StartTransfer(PDEVICE_OBJECT device, UCHAR endpointAddress, PVOID data, PVOID second,
                       ULONG totalLength, UsbTransferHeader* header, ULONG headerBufferLength,
                       TRANSFER_CALLBACK* callback, PVOID callbackContext, ULONG ownership)
{
    TRANSFER_CONTEXT start;
    RtlZeroMemory(&start, sizeof start);
    start.TotalLength = totalLength;
    NTSTATUS status = ClaimPipe(device, endpointAddress, header, start);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG first = totalLength < start.ChunkSize ? totalLength : start.ChunkSize;
    start.MaxPackets =
        start.PipeType == UsbdPipeTypeIsochronous ? Packets(first, start.PacketSize) : 0;
    auto urb = AllocateZeroed<URB>(UrbBytes(start), AllocationTag());
    auto transfer = AllocateZeroed<TRANSFER_CONTEXT>(sizeof(TRANSFER_CONTEXT), AllocationTag());
    if (!urb || !transfer) {
        EndCount(device, start.Counters, start.PipeIndex);
        return STATUS_NO_MEMORY;
    }
    *transfer.Get() = start;
    transfer->Device = device;
    transfer->Ownership = ownership;
    transfer->Callback = callback;
    transfer->CallbackContext = callbackContext;
    transfer->Urb = urb.Get();
    transfer->Data = static_cast<PUCHAR>(data);
    transfer->Second = second;
    transfer->Header = header;
    if (header && start.PipeType == UsbdPipeTypeIsochronous) {
        transfer->IsoOffset = header->IsoPacketOffset;
        transfer->IsoEntries = header->IsoPacketLength / sizeof(UsbIsoPacketEntry);
        transfer->HeaderBufferLength = headerBufferLength;
    }
    status = FillChunk(*transfer.Get(), transfer->Data, first);
    if (!NT_SUCCESS(status)) {
        EndCount(device, start.Counters, start.PipeIndex);
        return status;
    }
    KeInitializeDpc(&transfer->Dpc, TransferDpc, transfer.Get());
    if (start.PipeType == UsbdPipeTypeIsochronous) {
        SendResetPipe(device, start.Pipe);
    }
    if (!KeInsertQueueDpc(&transfer->Dpc, nullptr, nullptr)) {
        EndCount(device, start.Counters, start.PipeIndex);
        return STATUS_UNSUCCESSFUL;
    }
    urb.Release();
    transfer.Release();
    return STATUS_PENDING;
}

NTSTATUS AbortBusyPipes(PDEVICE_OBJECT device)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    for (ULONG entry = 0;; ++entry) {
        for (ULONG pipe = 0;; ++pipe) {
            USBD_PIPE_HANDLE handle = nullptr;
            bool more = true;
            bool busy = false;
            KIRQL irql;
            KeAcquireSpinLock(&engine->Lock, &irql);
            if (entry >= engine->InterfaceCount) {
                KeReleaseSpinLock(&engine->Lock, irql);
                return STATUS_SUCCESS;
            }
            const USB_INTERFACE_ENTRY& current = engine->Interfaces[entry];
            if (pipe >= current.Info->NumberOfPipes) {
                more = false;
            } else {
                handle = current.Info->Pipes[pipe].PipeHandle;
                busy = current.Counters && current.Counters->Pending[pipe] > 0;
            }
            KeReleaseSpinLock(&engine->Lock, irql);
            if (!more) {
                break;
            }
            if (busy) {
                SendAbortPipe(device, handle);
            }
        }
    }
}
