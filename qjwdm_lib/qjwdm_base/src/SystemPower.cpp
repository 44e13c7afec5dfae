// System set-power and query-power: each maps the system state to a device
// state through the capabilities and asks the power manager for that device
// request; the system request completes when the device request is done. A
// sleep holds I/O at once and powers down only once transfers have ended
// (or 10 s have passed). A set-power that needs no device change leaves no
// transition behind, and the working state accepts I/O again.
#include "PowerInternal.h"

#include "PoolMemory.h"

namespace {

// Completes a system request with the status it carries and lets go of the
// power lock its handler took. The waiting power manager may move on to
// remove the device at once: without a remove lock (the older line) nothing
// keeps it, so the device is not touched after the completion.
void CompleteSystemRequest(FDO_EXTENSION* extension, PIRP system)
{
    PIO_REMOVE_LOCK lock = HeldPowerLock(extension);
    PoStartNextPowerIrp(system);
    IoCompleteRequest(system, IO_NO_INCREMENT);
    ReleasePowerLock(lock);
}

void RequestPowerForSystem(POWER_CONTEXT* context)
{
    PDEVICE_OBJECT device = context->Device;
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (!NT_SUCCESS(RequestDevicePower(device, extension->TargetDevicePowerState, context))) {
        // No device request will come back: the system request ends here.
        EndPowerTransition(device);
        FinishSystemRequest(context);
    }
}

void PowerDownWhenIdle(PDEVICE_OBJECT device, PVOID context)
{
    CallPowerEventHook(device, nullptr, PowerEventAfterIdleWait);
    RequestPowerForSystem(static_cast<POWER_CONTEXT*>(context));
}

NTSTATUS SystemSetPowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* power = static_cast<POWER_CONTEXT*>(context);
    FDO_EXTENSION* extension = ExtensionOf(device);
    CallPowerEventHook(device, irp, PowerEventSystemSetPowerCompleted);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        // Refused below: the device stays as it is.
        EndPowerTransition(device);
        if (extension->SystemPowerPhase == 0) {
            ResumeIo(device);
        }
        PoStartNextPowerIrp(irp);
        ReleasePowerLock(extension);
        ExFreePool(power);
        return STATUS_SUCCESS;
    }
    if (extension->TargetDevicePowerState != PowerDeviceD0 && OutstandingTransfers(device) > 0) {
        auto work = AllocateZeroed<IDLE_WORK>(sizeof(IDLE_WORK), AllocationTag());
        if (work) {
            work->Callback = PowerDownWhenIdle;
            work->Context = power;
            if (NT_SUCCESS(QueueIdleWork(device, work.Get()))) {
                work.Release();
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
        // No deferred wait can be had: the device powers down at once.
    }
    RequestPowerForSystem(power);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SystemQueryDone(PDEVICE_OBJECT device, PIRP irp, PVOID context);

void QueryCallback(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE state, PVOID context,
                   PIO_STATUS_BLOCK ioStatus)
{
    (void)physicalDevice;
    (void)minor;
    (void)state;
    (void)ioStatus;
    auto* power = static_cast<POWER_CONTEXT*>(context);
    PDEVICE_OBJECT device = power->Device;
    FDO_EXTENSION* extension = ExtensionOf(device);
    PIRP system = power->SystemRequest;
    system->IoStatus.Status = extension->SavedPowerStatus;
    ExFreePool(power);
    CallPowerEventHook(device, system, PowerEventDeviceQueryForSystemDone);
    CompleteSystemRequest(extension, system);
}

NTSTATUS SystemQueryDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* power = static_cast<POWER_CONTEXT*>(context);
    FDO_EXTENSION* extension = ExtensionOf(device);
    CallPowerEventHook(device, irp, PowerEventSystemQueryPowerCompleted);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        const SYSTEM_POWER_STATE system =
            IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(DeviceStateFor(extension, system));
        if (PoRequestPowerIrp(extension->PhysicalDevice, IRP_MN_QUERY_POWER, state, QueryCallback,
                              power, nullptr) == STATUS_PENDING) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    PoStartNextPowerIrp(irp);
    ExFreePool(power);
    ReleasePowerLock(extension);
    return STATUS_SUCCESS;
}

} // namespace

void FinishSystemRequest(POWER_CONTEXT* context)
{
    PIRP system = context->SystemRequest;
    FDO_EXTENSION* extension = ExtensionOf(context->Device);
    ExFreePool(context);
    CompleteSystemRequest(extension, system);
}

NTSTATUS SystemSetPower(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    const SYSTEM_POWER_STATE system =
        IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    NTSTATUS status = AcquirePowerLock(extension, PowerLockSystemSetPower);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    status = CallPowerEventHook(device, irp, PowerEventSystemSetPower);
    if (!NT_SUCCESS(status)) {
        return CompletePowerAndUnlock(extension, irp, status);
    }
    if (system == PowerSystemWorking) {
        extension->SystemPowerPhase = 0;
        extension->TargetDevicePowerState = PowerDeviceD0;
    } else {
        SetDeviceStates(device, 0, IoStateHold, PowerStateTransition);
        extension->SystemPowerPhase = 2;
        if (extension->PendingWaitWake && system > extension->Capabilities.SystemWake) {
            CancelWaitWake(device);
        }
        extension->TargetDevicePowerState = extension->PendingWaitWake
                                                ? DeviceStateFor(extension, system)
                                                : static_cast<ULONG>(PowerDeviceD3);
    }
    if (extension->TargetDevicePowerState != extension->DevicePowerState) {
        if (POWER_CONTEXT* context = NewPowerContext(device, irp, nullptr)) {
            return SendPowerDown(device, irp, SystemSetPowerDone, context);
        }
        // Without a context the device's power stays as it is.
    }
    EndPowerTransition(device);
    if (system == PowerSystemWorking) {
        ResumeIo(device);
    }
    // Passed down, the request may complete before the call returns.
    PIO_REMOVE_LOCK lock = HeldPowerLock(extension);
    status = PassPowerDown(device, irp);
    ReleasePowerLock(lock);
    return status;
}

NTSTATUS SystemQueryPower(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    const SYSTEM_POWER_STATE system =
        IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
    NTSTATUS status = AcquirePowerLock(extension, PowerLockSystemQueryPower);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    status = CallPowerEventHook(device, irp, PowerEventSystemQueryPower);
    if (NT_SUCCESS(status)) {
        extension->SystemPowerPhase = 1;
        if (!extension->Globals->Config->SystemPowerQuery) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        return CompletePowerAndUnlock(extension, irp, status);
    }
    if (extension->PendingWaitWake && system > extension->Capabilities.SystemWake) {
        CancelWaitWake(device);
    }
    POWER_CONTEXT* context = NewPowerContext(device, irp, nullptr);
    if (!context) {
        return CompletePowerAndUnlock(extension, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return SendPowerDown(device, irp, SystemQueryDone, context);
}
