// Device set-power and query-power, the device power requests the driver
// makes of itself, and their callback. The callback records a new device
// state only when the request succeeded, and completes what asked for it
// (a system request, or the set-power I/O control) with the real outcome.
#include "PowerInternal.h"

#include "PoolMemory.h"

namespace {

// Ends the power-down that DeviceSetPower began and releases the lock taken there.
// DevicePowerState is not touched here; for the driver's own requests DevicePowerCallback records
// it.
NTSTATUS PowerDownDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)context;
    CallPowerEventHook(device, irp, PowerEventPowerDownCompleted);
    PoStartNextPowerIrp(irp);
    ReleasePowerLock(ExtensionOf(device));
    return STATUS_SUCCESS;
}

NTSTATUS PowerUpDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)context;
    FDO_EXTENSION* extension = ExtensionOf(device);
    // The target becomes the recorded state only on success; after a failure the old state stands,
    // but the next power IRP is still started and the lock still released.
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        extension->DevicePowerState = extension->TargetDevicePowerState;
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(extension->DevicePowerState);
        PoSetPowerState(device, DevicePowerState, state);
        SetDeviceStates(device, 0, 0, PowerStatePowered);
    }
    CallPowerEventHook(device, irp, PowerEventPowerUpCompleted);
    PoStartNextPowerIrp(irp);
    ReleasePowerLock(extension);
    return STATUS_SUCCESS;
}

// Finishes the query that DeviceQueryDone held back. The context is freed first, so the IRP is
// read out of it beforehand, and the IRP is not touched after its completion.
void QueryWhenIdle(PDEVICE_OBJECT device, PVOID context)
{
    auto* power = static_cast<POWER_CONTEXT*>(context);
    PIRP irp = power->SystemRequest;
    ExFreePool(power);
    CallPowerEventHook(device, irp, PowerEventAfterIdleWait);
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS DeviceQueryDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* power = static_cast<POWER_CONTEXT*>(context);
    FDO_EXTENSION* extension = ExtensionOf(device);
    CallPowerEventHook(device, irp, PowerEventDeviceQueryPowerCompleted);
    extension->SavedPowerStatus = irp->IoStatus.Status;
    // A successful query is held back while transfers still run. STATUS_MORE_PROCESSING_REQUIRED
    // stops the completion here, so QueryWhenIdle must start the next power IRP and complete this
    // one. It also takes over the context, which is why this path does not free it.
    if (NT_SUCCESS(irp->IoStatus.Status) && OutstandingTransfers(device) > 0) {
        auto work = AllocateZeroed<IDLE_WORK>(sizeof(IDLE_WORK), AllocationTag());
        if (work) {
            work->Callback = QueryWhenIdle;
            work->Context = power;
            if (NT_SUCCESS(QueueIdleWork(device, work.Get()))) {
                // The queued work frees the record itself after its callback, so the local owner
                // must let go of it.
                work.Release();
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
    }
    PoStartNextPowerIrp(irp);
    ExFreePool(power);
    return STATUS_SUCCESS;
}

void DevicePowerCallback(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE state,
                         PVOID context, PIO_STATUS_BLOCK ioStatus)
{
    (void)physicalDevice;
    (void)minor;
    auto* power = static_cast<POWER_CONTEXT*>(context);
    PDEVICE_OBJECT device = power->Device;
    FDO_EXTENSION* extension = ExtensionOf(device);
    const NTSTATUS status = ioStatus->Status;
    if (NT_SUCCESS(status)) {
        // Recorded before ResumeIo, which accepts requests only when it finds D0 here.
        extension->DevicePowerState = state.DeviceState;
        if (state.DeviceState == PowerDeviceD0) {
            PoSetPowerState(device, DevicePowerState, state);
            SetDeviceStates(device, 0, 0, PowerStatePowered);
            ResumeIo(device);
            ArmWaitWake(device);
        } else {
            SetDeviceStates(device, 0, IoStateHold, PowerStateNotPowered);
        }
    } else {
        // The device stays where it was; the power manager hears so again.
        POWER_STATE current;
        current.DeviceState = static_cast<DEVICE_POWER_STATE>(extension->DevicePowerState);
        PoSetPowerState(device, DevicePowerState, current);
        // DevicePowerState was left unchanged, so this puts back the power state that matches it.
        EndPowerTransition(device);
        if (extension->SystemPowerPhase != 2) {
            ResumeIo(device);
        }
    }
    CallPowerEventHook(device, power->SystemRequest, PowerEventOwnDevicePowerDone);
    // FinishSystemRequest takes the context over, so it is neither used nor freed here afterwards.
    if (power->SystemRequest) {
        FinishSystemRequest(power);
        return;
    }
    // Freed before the request is completed: its sender may go on to unload
    // the driver as soon as it sees the completion.
    const PIRP ioctl = power->IoctlRequest;
    ExFreePool(power);
    if (ioctl) {
        // Information never passes the output buffer (this code has none).
        const ULONG output =
            IoGetCurrentIrpStackLocation(ioctl)->Parameters.DeviceIoControl.OutputBufferLength;
        // Four bytes are reported only on success with room for them: a 3-byte output buffer gives
        // 0, as does a failure.
        CompleteRequest(ioctl, status, NT_SUCCESS(status) && output >= 4 ? 4 : 0);
    }
}

} // namespace

NTSTATUS RequestDevicePower(PDEVICE_OBJECT device, ULONG state, POWER_CONTEXT* context)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    POWER_STATE power;
    power.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    // A lower state is announced before the request goes out, while D0 is announced only once it
    // is reached, in the callback.
    if (state != PowerDeviceD0) {
        PoSetPowerState(device, DevicePowerState, power);
    }
    // The request enters at the top of the device stack, so it also passes through DeviceSetPower.
    // When it cannot be sent the callback does not run, and the context is not freed here.
    const NTSTATUS status = PoRequestPowerIrp(extension->PhysicalDevice, IRP_MN_SET_POWER, power,
                                              DevicePowerCallback, context, nullptr);
    if (!NT_SUCCESS(status) && state != PowerDeviceD0) {
        // Nothing changes after all: the power manager hears the state again.
        power.DeviceState = static_cast<DEVICE_POWER_STATE>(extension->DevicePowerState);
        PoSetPowerState(device, DevicePowerState, power);
    }
    return status;
}

void EndPowerTransition(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    // Derives the state from the last recorded device state, so it suits both a finished and a
    // failed transition.
    SetDeviceStates(device, 0, 0,
                    extension->DevicePowerState == PowerDeviceD0 ? PowerStatePowered
                                                                 : PowerStateNotPowered);
}

void ResumeIo(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    // Both conditions must hold; a started device below D0 keeps holding its requests. Accept is
    // set before the drain is queued, because DrainHeldRequests returns at once while the state is
    // Hold.
    if (extension->PnpState == PnpStateStarted && extension->DevicePowerState == PowerDeviceD0) {
        SetDeviceStates(device, 0, IoStateAccept, 0);
        QueueDrain(device);
    }
}

NTSTATUS DeviceSetPower(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    const DEVICE_POWER_STATE state =
        IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState;
    NTSTATUS status = CallPowerEventHook(device, irp, PowerEventDeviceSetPower);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    // Kept for PowerUpDone, which has no other record of the state asked for.
    extension->TargetDevicePowerState = state;
    const bool down = state != PowerDeviceD0;
    // From here on each path must release the lock: the early failure through
    // CompletePowerAndUnlock, the others in PowerDownDone or PowerUpDone.
    status = AcquirePowerLock(extension, down ? PowerLockPowerDown : PowerLockPowerUp);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    status = CallPowerEventHook(device, irp, down ? PowerEventPowerDown : PowerEventPowerUp);
    if (!NT_SUCCESS(status)) {
        return CompletePowerAndUnlock(extension, irp, status);
    }
    // Going up, the lower drivers act first, and the new state is recorded and announced in
    // PowerUpDone.
    if (!down) {
        return SendPowerDown(device, irp, PowerUpDone, nullptr);
    }
    // Going down, new requests are held before the IRP is passed on. Only Accept changes to Hold;
    // a device that rejects requests goes on doing so.
    if (extension->IoState == IoStateAccept) {
        SetDeviceStates(device, 0, IoStateHold, 0);
    }
    POWER_STATE power;
    power.DeviceState = state;
    PoSetPowerState(device, DevicePowerState, power);
    return SendPowerDown(device, irp, PowerDownDone, nullptr);
}

NTSTATUS DeviceQueryPower(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    NTSTATUS status = CallPowerEventHook(device, irp, PowerEventDeviceQueryPower);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    // Outside phase 1, running transfers refuse the query at once. In phase 1 it goes down, and
    // DeviceQueryDone waits for them instead.
    if (extension->SystemPowerPhase != 1 && OutstandingTransfers(device) > 0) {
        extension->SavedPowerStatus = STATUS_UNSUCCESSFUL;
        return CompletePower(irp, STATUS_UNSUCCESSFUL);
    }
    // DeviceQueryDone frees this context or hands it on to QueryWhenIdle.
    POWER_CONTEXT* context = NewPowerContext(device, irp, nullptr);
    if (!context) {
        return CompletePower(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return SendPowerDown(device, irp, DeviceQueryDone, context);
}
