// The chunked transfer engine: a buffer of any length moves to or from one
// pipe as chunks of at most the pipe's transfer size, one in flight at a
// time, each sent from a DPC; a short, failed or last chunk ends the
// transfer and calls the caller's callback once. A transfer keeps from its
// start everything it needs of its pipe, so a switch or a new chunk size
// cannot change it under way, and it counts itself exactly once.
//
// A transfer for a client request can be cancelled through that request (its
// cancel routine) or its handle's cleanup: the cancel marks the transfer and
// cancels the chunk in flight, and the transfer then ends at that chunk's
// completion (or at its next DPC, when none is in flight). The context is
// counted: a canceller holds a reference while it cancels the sub-request,
// so that the sub-request is neither freed nor reused under it.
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
    // Cancellation. Links, Cancelled, InFlight and CleanupSeen are under
    // the engine's transfer lock.
    LIST_ENTRY Links;
    PIRP Client;
    PFILE_OBJECT File;
    LONG References;
    BOOLEAN Cancelled;
    // The sub-request is down the stack (from just before it is sent until
    // its completion routine runs).
    BOOLEAN InFlight;
    BOOLEAN CleanupSeen;
    BOOLEAN EndedByCancel;
    // Signalled once the callback has run.
    KEVENT Ended;
};

class TransfersLock {
public:
    explicit TransfersLock(USB_PIPE_ENGINE* engine) : engine_(engine)
    {
        KeAcquireSpinLock(&engine_->TransfersLock, &irql_);
    }
    TransfersLock(const TransfersLock&) = delete;
    TransfersLock& operator=(const TransfersLock&) = delete;
    ~TransfersLock() { KeReleaseSpinLock(&engine_->TransfersLock, irql_); }

private:
    USB_PIPE_ENGINE* engine_;
    KIRQL irql_;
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

// Everything the transfer owns freed, and the counts last, so that a device
// seen idle has no transfer memory left.
void FreeTransfer(TRANSFER_CONTEXT* transfer)
{
    PDEVICE_OBJECT device = transfer->Device;
    PIPE_COUNTERS* counters = transfer->Counters;
    const ULONG pipe = transfer->PipeIndex;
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

void Release(TRANSFER_CONTEXT* transfer)
{
    if (InterlockedDecrement(&transfer->References) == 0) {
        FreeTransfer(transfer);
    }
}

// The client request can no longer be cancelled once this returns: a cancel
// routine that took it has its reference by the time the lock is ours.
void EndCancellable(TRANSFER_CONTEXT* transfer)
{
    if (!transfer->Client) {
        return;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(transfer->Client, nullptr);
    IoReleaseCancelSpinLock(irql);
}

// The end: the callback once (it completes the client request), then the
// transfer's own reference dropped.
void Finish(TRANSFER_CONTEXT* transfer)
{
    EndCancellable(transfer);
    {
        TransfersLock lock(EngineOf(transfer->Device));
        RemoveEntryList(&transfer->Links);
    }
    auto* record = static_cast<TRANSFER_RECORD*>(transfer->CallbackContext);
    record->Cancelled = transfer->EndedByCancel ? 1 : 0;
    transfer->Callback(transfer->Device, nullptr, transfer->CallbackContext);
    KeSetEvent(&transfer->Ended, IO_NO_INCREMENT, FALSE);
    Release(transfer);
}

// Marks the transfer cancelled and cancels its chunk in flight, if any. The
// caller holds a reference.
void CancelTransfer(TRANSFER_CONTEXT* transfer)
{
    PIRP inFlight = nullptr;
    {
        TransfersLock lock(EngineOf(transfer->Device));
        transfer->Cancelled = TRUE;
        if (transfer->InFlight) {
            inFlight = transfer->SubRequest;
        }
    }
    if (inFlight) {
        IoCancelIrp(inFlight);
    }
}

// The client request's cancel routine, entered holding the cancel lock:
// the transfer is referenced before the lock is released, and the request
// itself is not touched after that (the transfer's end completes it).
void CancelClientRequest(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    auto* transfer = static_cast<TRANSFER_CONTEXT*>(irp->Tail.Overlay.DriverContext[0]);
    InterlockedIncrement(&transfer->References);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CancelTransfer(transfer);
    Release(transfer);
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
    auto* record = static_cast<TRANSFER_RECORD*>(transfer->CallbackContext);
    if (!transfer->SubRequest) {
        // Nothing was sent: the transfer ends as a failure, not as 0 bytes done.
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
    BOOLEAN cancelled;
    {
        TransfersLock lock(EngineOf(transfer->Device));
        cancelled = transfer->Cancelled;
        transfer->InFlight = !cancelled;
    }
    if (cancelled) {
        // Cancelled before this chunk went down: it is not sent.
        record->NtStatus = STATUS_CANCELLED;
        record->UsbdStatus = USBD_STATUS_CANCELED;
        transfer->EndedByCancel = TRUE;
        Finish(transfer);
        return;
    }
    IoCallDriver(lower, transfer->SubRequest);
}

NTSTATUS ChunkDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    auto* transfer = static_cast<TRANSFER_CONTEXT*>(context);
    auto* record = static_cast<TRANSFER_RECORD*>(transfer->CallbackContext);
    BOOLEAN cancelled;
    {
        TransfersLock lock(EngineOf(transfer->Device));
        transfer->InFlight = FALSE;
        cancelled = transfer->Cancelled;
    }
    const NTSTATUS status = irp->IoStatus.Status;
    record->NtStatus = status;
    record->UsbdStatus = transfer->Urb->UrbHeader.Status;
    RecordPackets(*transfer);
    const ULONG moved = ChunkMoved(*transfer);
    transfer->Transferred += moved;
    record->BytesTransferred = transfer->Transferred;
    const bool more = NT_SUCCESS(status) && transfer->Transferred < transfer->TotalLength &&
                      moved == transfer->ChunkLength;
    if (more && !cancelled) {
        const ULONG left = transfer->TotalLength - transfer->Transferred;
        if (NT_SUCCESS(FillChunk(*transfer, transfer->Data + transfer->Transferred,
                                 left < transfer->ChunkSize ? left : transfer->ChunkSize)) &&
            KeInsertQueueDpc(&transfer->Dpc, nullptr, nullptr)) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    // A cancel that cut the transfer short ends it as cancelled; one that
    // came as its last chunk finished leaves its result as it is.
    transfer->EndedByCancel = cancelled && (more || !NT_SUCCESS(status));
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

// Lists the transfer and, when its record names a client request, sets
// that request's cancel routine; a request cancelled already marks the
// transfer, which then ends at its first DPC without sending anything.
void BeginCancellable(TRANSFER_CONTEXT* transfer)
{
    const auto* record = static_cast<const TRANSFER_RECORD*>(transfer->CallbackContext);
    PIRP client = record ? record->ClientRequest : nullptr;
    transfer->Client = client;
    transfer->File = client ? IoGetCurrentIrpStackLocation(client)->FileObject : nullptr;
    {
        TransfersLock lock(EngineOf(transfer->Device));
        InsertTailList(&EngineOf(transfer->Device)->Transfers, &transfer->Links);
    }
    if (!client) {
        return;
    }
    client->Tail.Overlay.DriverContext[0] = transfer;
    IoSetCancelRoutine(client, CancelClientRequest);
    if (client->Cancel && IoSetCancelRoutine(client, nullptr)) {
        TransfersLock lock(EngineOf(transfer->Device));
        transfer->Cancelled = TRUE;
    }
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
    // From here the context is counted and freed by its last reference.
    TRANSFER_CONTEXT* running = transfer.Release();
    urb.Release();
    running->References = 1;
    KeInitializeEvent(&running->Ended, NotificationEvent, FALSE);
    BeginCancellable(running);
    if (!KeInsertQueueDpc(&running->Dpc, nullptr, nullptr)) {
        // Nothing of the caller's is freed: it still owns its buffers.
        running->Ownership = 0;
        EndCancellable(running);
        {
            TransfersLock lock(EngineOf(device));
            RemoveEntryList(&running->Links);
        }
        Release(running);
        return STATUS_UNSUCCESSFUL;
    }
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

void CancelTransfersOf(PDEVICE_OBJECT device, PFILE_OBJECT file)
{
    USB_PIPE_ENGINE* engine = EngineOf(device);
    for (;;) {
        TRANSFER_CONTEXT* found = nullptr;
        {
            TransfersLock lock(engine);
            for (PLIST_ENTRY link = engine->Transfers.Flink; link != &engine->Transfers;
                 link = link->Flink) {
                auto* transfer = CONTAINING_RECORD(link, TRANSFER_CONTEXT, Links);
                if (transfer->File == file && !transfer->CleanupSeen) {
                    transfer->CleanupSeen = TRUE;
                    InterlockedIncrement(&transfer->References);
                    found = transfer;
                    break;
                }
            }
        }
        if (!found) {
            return;
        }
        CancelTransfer(found);
        KeWaitForSingleObject(&found->Ended, Executive, KernelMode, FALSE, nullptr);
        Release(found);
    }
}
