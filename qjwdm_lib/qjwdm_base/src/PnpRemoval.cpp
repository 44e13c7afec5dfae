// Removal: query remove and its cancel, surprise removal and removal, the
// stop-and-flush step they share, and the per-device system thread of the
// older WDM levels. Removal stops and flushes before the device layer frees
// what transfers use, and deletes the device only once its thread and its
// wait-wake request have ended.
#include "PnpRemoval.h"

namespace {

constexpr LONGLONG kThreadHandshake = -1LL * 10'000'000; // 1 s, relative

// Cancels wait-wake, waits for transfers (aborting them after 5 s), drains
// held requests and wakes the device's thread. The older line's build
// also disables the device interface here and answers that status.
NTSTATUS StopAndFlush(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    CancelWaitWake(device);
    WaitForIdle(device);
    DrainHeldRequests(device);
    WakeDeviceThread(device);
    if (OlderLine(extension) && extension->Globals->Config->RegisterInterface &&
        extension->InterfaceName.Buffer) {
        return IoSetDeviceInterfaceState(&extension->InterfaceName, FALSE);
    }
    return STATUS_SUCCESS;
}

// A wait-wake callback may still run after its cancel: it touches the
// extension, so removal waits for it.
void WaitForWaitWakeEnd(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    CancelWaitWake(device);
    KeWaitForSingleObject(&extension->WaitWakeEnded, Executive, KernelMode, FALSE, nullptr);
}

// The kit's KeGetCurrentThread reads the processor block at gs:0x188,
// which the compiler takes for an access outside an array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
PKTHREAD CurrentThread()
{
    return KeGetCurrentThread();
}
#pragma GCC diagnostic pop

void DeviceThread(PVOID context)
{
    auto device = static_cast<PDEVICE_OBJECT>(context);
    FDO_EXTENSION* extension = ExtensionOf(device);
    KeSetPriorityThread(CurrentThread(), 16);
    while (extension->PnpState != PnpStateRemoved &&
           extension->PnpState != PnpStateSurpriseRemoved) {
        KeWaitForSingleObject(&extension->ThreadWakeEvent, Executive, KernelMode, FALSE, nullptr);
    }
    KeSetEvent(&extension->ThreadExitEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS StartDeviceThread(PDEVICE_OBJECT device)
{
    return StartSystemThread(device, DeviceThread, device, &ExtensionOf(device)->ThreadObject);
}

void WakeDeviceThread(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (!extension->ThreadObject) {
        return;
    }
    KeSetEvent(&extension->ThreadWakeEvent, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = kThreadHandshake;
    KeWaitForSingleObject(&extension->ThreadExitEvent, Executive, KernelMode, FALSE, &timeout);
}

void EndDeviceThread(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (!extension->ThreadObject) {
        return;
    }
    KeSetEvent(&extension->ThreadWakeEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(extension->ThreadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(extension->ThreadObject);
    extension->ThreadObject = nullptr;
}

NTSTATUS QueryRemove(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (extension->PowerTransitionState == PowerStateTransition) {
        return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    CancelWaitWake(device);
    SetDeviceStates(device, PnpStateRemovePending, IoStateHold, 0);
    if (!NT_SUCCESS(CallPnpEventHook(device, irp, PnpEventQueryRemove))) {
        return CompleteRequest(irp, STATUS_UNSUCCESSFUL);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardRequest(device, irp, FALSE);
}

NTSTATUS CancelRemove(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    NTSTATUS status = ForwardRequest(device, irp, TRUE);
    RestorePnpState(device);
    if (NT_SUCCESS(status)) {
        status = CallPnpEventHook(device, irp, PnpEventCancelRemove);
        if (NT_SUCCESS(status) && extension->PnpState == PnpStateStarted) {
            SetDeviceStates(device, 0, IoStateAccept, 0);
            QueueDrain(device);
            // The query cancelled the device's wait-wake; it can wake again.
            ArmWaitWake(device);
        }
    }
    return CompleteRequest(irp, status);
}

NTSTATUS SurpriseRemoval(PDEVICE_OBJECT device, PIRP irp)
{
    SetDeviceStates(device, PnpStateSurpriseRemoved, IoStateReject, 0);
    CallPnpEventHook(device, irp, PnpEventSurpriseRemoval);
    StopAndFlush(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardRequest(device, irp, FALSE);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    const bool surpriseRemoved = extension->PnpState == PnpStateSurpriseRemoved;
    SetDeviceStates(device, PnpStateRemoved, IoStateReject, PowerStateNotPowered);
    if (!surpriseRemoved) {
        StopAndFlush(device);
    }
    CallPnpEventHook(device, irp, PnpEventRemove);
    if (UsesRemoveLock(extension)) {
        IoAcquireRemoveLockEx(&extension->RemoveLock, nullptr, "qjwdm_base\\src\\pnpfdo", 500,
                              sizeof(IO_REMOVE_LOCK));
        IoReleaseRemoveLockAndWaitEx(&extension->RemoveLock, nullptr, sizeof(IO_REMOVE_LOCK));
    }
    WaitForWaitWakeEnd(device);
    EndDeviceThread(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = ForwardRequest(device, irp, FALSE);
    DeleteFunctionDevice(device);
    return status;
}
