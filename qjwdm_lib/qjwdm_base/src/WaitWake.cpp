// Wait-wake: arming the device's own request, cancelling it, and the request
// as it passes the driver. The canceller and the request's completion hand
// the request over interlocked, so that exactly one of them finishes with it
// and a cancel never touches a request that completed and was freed.
#include "PowerInternal.h"

namespace {

// Whether the caller (a completion, or a dispatch that ends the request)
// finishes with it, rather than a canceller that took it out.
bool TakeWaitWake(FDO_EXTENSION* extension, PIRP irp)
{
    if (InterlockedCompareExchangePointer(
            reinterpret_cast<PVOID volatile*>(&extension->PendingWaitWake), nullptr, irp) == irp) {
        return true;
    }
    if (extension->CancellingWaitWake != irp) {
        return true; // not the device's own request: nobody shares it
    }
    return InterlockedExchange(&extension->WaitWakeHandOff, 1) != 0;
}

// Ends the request here, unless a canceller still holds it; then the
// canceller completes it with this status.
NTSTATUS EndWaitWake(FDO_EXTENSION* extension, PIRP irp, NTSTATUS status)
{
    if (TakeWaitWake(extension, irp)) {
        return CompletePower(irp, status);
    }
    irp->IoStatus.Status = status;
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

NTSTATUS WaitWakeDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)context;
    FDO_EXTENSION* extension = ExtensionOf(device);
    CallPowerEventHook(device, irp, PowerEventWaitWakeCompleted);
    IoSetCancelRoutine(irp, nullptr);
    if (!TakeWaitWake(extension, irp)) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
}

void WaitWakeCallback(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE state, PVOID context,
                      PIO_STATUS_BLOCK ioStatus)
{
    (void)physicalDevice;
    (void)minor;
    (void)state;
    auto device = static_cast<PDEVICE_OBJECT>(context);
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (NT_SUCCESS(ioStatus->Status)) {
        CallPowerEventHook(device, nullptr, PowerEventWoken);
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->WaitWakeLock, &irql);
    extension->PendingWaitWake = nullptr;
    extension->CancellingWaitWake = nullptr;
    extension->WaitWakeArmed = 0;
    KeReleaseSpinLock(&extension->WaitWakeLock, irql);
    // The last touch of the extension: removal waits for it.
    KeSetEvent(&extension->WaitWakeEnded, IO_NO_INCREMENT, FALSE);
}

} // namespace

NTSTATUS WaitWakeRequest(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (!extension->RemoteWakeup) {
        return EndWaitWake(extension, irp, STATUS_UNSUCCESSFUL);
    }
    NTSTATUS status = AcquirePowerLock(extension, PowerLockWaitWake);
    if (!NT_SUCCESS(status)) {
        return EndWaitWake(extension, irp, status);
    }
    const SYSTEM_POWER_STATE wake =
        IoGetCurrentIrpStackLocation(irp)->Parameters.WaitWake.PowerState;
    status = wake > extension->Capabilities.SystemWake
                 ? STATUS_INVALID_DEVICE_STATE
                 : CallPowerEventHook(device, irp, PowerEventWaitWakeReceived);
    // The request may be complete once it is ended or sent down.
    PIO_REMOVE_LOCK lock = HeldPowerLock(extension);
    if (!NT_SUCCESS(status)) {
        status = EndWaitWake(extension, irp, status);
    } else {
        status = SendPowerDown(device, irp, WaitWakeDone, nullptr);
    }
    ReleasePowerLock(lock);
    return status;
}

NTSTATUS ArmWaitWake(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (!extension->RemoteWakeup) {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS status = CallPowerEventHook(device, nullptr, PowerEventBeforeArming);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->WaitWakeLock, &irql);
    const bool armed = extension->WaitWakeArmed != 0;
    extension->WaitWakeArmed = 1;
    KeReleaseSpinLock(&extension->WaitWakeLock, irql);
    if (armed) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KeClearEvent(&extension->WaitWakeEnded);
    extension->CancellingWaitWake = nullptr;
    extension->WaitWakeHandOff = 0;
    POWER_STATE wake;
    wake.SystemState = extension->Capabilities.SystemWake;
    // The power manager names the request in PendingWaitWake before sending it.
    status = PoRequestPowerIrp(extension->PhysicalDevice, IRP_MN_WAIT_WAKE, wake, WaitWakeCallback,
                               device, &extension->PendingWaitWake);
    if (!NT_SUCCESS(status)) {
        extension->PendingWaitWake = nullptr;
        extension->WaitWakeArmed = 0;
        KeSetEvent(&extension->WaitWakeEnded, IO_NO_INCREMENT, FALSE);
        return status;
    }
    KeAcquireSpinLock(&extension->WaitWakeLock, &irql);
    if (!extension->PendingWaitWake) {
        status = STATUS_UNSUCCESSFUL;
    }
    KeReleaseSpinLock(&extension->WaitWakeLock, irql);
    return status;
}

NTSTATUS CancelWaitWake(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    PIRP irp = extension->PendingWaitWake;
    if (!irp) {
        return STATUS_UNSUCCESSFUL;
    }
    // Named before it is taken out, so that its completion knows the hand-off.
    extension->CancellingWaitWake = irp;
    if (InterlockedCompareExchangePointer(
            reinterpret_cast<PVOID volatile*>(&extension->PendingWaitWake), nullptr, irp) != irp) {
        return STATUS_UNSUCCESSFUL; // its completion took it first
    }
    IoCancelIrp(irp);
    if (InterlockedExchange(&extension->WaitWakeHandOff, 1) != 0) {
        // It came back meanwhile and waits for this side to finish it.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->WaitWakeLock, &irql);
    CallPowerEventHook(device, nullptr, PowerEventWaitWakeCancelled);
    KeReleaseSpinLock(&extension->WaitWakeLock, irql);
    return STATUS_SUCCESS;
}
