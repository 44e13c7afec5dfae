// Power requests by minor code: a removed device refuses them, a new one
// passes them down; set and query power go to the system or device handler
// by type, and the power sequence passes through. Also what the handlers
// share: the remove lock and the ways a request leaves the driver.
#include "PowerInternal.h"

#include "PoolMemory.h"

namespace {

NTSTATUS DefaultPower(PDEVICE_OBJECT device, PIRP irp)
{
    // A hook that is set takes the request over whole: nothing here starts the next power request
    // or passes this one down after it returns.
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.DefaultPower;
    return hook ? hook(device, irp) : PassPowerDown(device, irp);
}

// Runs once the lower drivers have finished the request. PowerSequence took the power lock and
// leaves it held across the trip down, so it is released here. STATUS_SUCCESS lets completion
// carry on up the stack.
NTSTATUS PowerSequenceDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)context;
    CallPowerEventHook(device, irp, PowerEventSequenceCompleted);
    IoSetCancelRoutine(irp, nullptr);
    PoStartNextPowerIrp(irp);
    ReleasePowerLock(ExtensionOf(device));
    return STATUS_SUCCESS;
}

NTSTATUS PowerSequence(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    NTSTATUS status = AcquirePowerLock(extension, PowerLockSequence);
    // The lock was not obtained, so this exit completes without releasing it; the later failure
    // exit must release it.
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    status = CallPowerEventHook(device, irp, PowerEventSequenceReceived);
    if (!NT_SUCCESS(status)) {
        return CompletePowerAndUnlock(extension, irp, status);
    }
    return SendPowerDown(device, irp, PowerSequenceDone, nullptr);
}

NTSTATUS SetPower(PDEVICE_OBJECT device, PIRP irp)
{
    // This event comes before the split by type, so a failing status from it refuses system and
    // device requests alike, before either handler has changed state or taken a lock.
    const NTSTATUS status = CallPowerEventHook(device, irp, PowerEventSetPower);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type) {
    case SystemPowerState:
        return SystemSetPower(device, irp);
    case DevicePowerState:
        return DeviceSetPower(device, irp);
    default:
        return DefaultPower(device, irp);
    }
}

NTSTATUS QueryPower(PDEVICE_OBJECT device, PIRP irp)
{
    const NTSTATUS status = CallPowerEventHook(device, irp, PowerEventQueryPower);
    if (!NT_SUCCESS(status)) {
        return CompletePower(irp, status);
    }
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.Power.Type) {
    case SystemPowerState:
        return SystemQueryPower(device, irp);
    case DevicePowerState:
        return DeviceQueryPower(device, irp);
    default:
        return DefaultPower(device, irp);
    }
}

} // namespace

NTSTATUS AcquirePowerLock(FDO_EXTENSION* extension, ULONG line)
{
    if (!UsesRemoveLock(extension)) {
        return STATUS_SUCCESS;
    }
    // The tag is null here and in ReleasePowerLock; the two must match, because the platform pairs
    // an acquire with its release by tag when it tracks them.
    return IoAcquireRemoveLockEx(&extension->RemoveLock, nullptr, "qjwdm_base\\src\\powerfdo", line,
                                 sizeof(IO_REMOVE_LOCK));
}

PIO_REMOVE_LOCK HeldPowerLock(FDO_EXTENSION* extension)
{
    return UsesRemoveLock(extension) ? &extension->RemoveLock : nullptr;
}

void ReleasePowerLock(PIO_REMOVE_LOCK lock)
{
    if (lock) {
        IoReleaseRemoveLockEx(lock, nullptr, sizeof(IO_REMOVE_LOCK));
    }
}

void ReleasePowerLock(FDO_EXTENSION* extension)
{
    ReleasePowerLock(HeldPowerLock(extension));
}

NTSTATUS CompletePower(PIRP irp, NTSTATUS status)
{
    // The next power request has to be started while this driver still owns the request, so it
    // comes before the completion.
    PoStartNextPowerIrp(irp);
    return CompleteRequest(irp, status);
}

NTSTATUS CompletePowerAndUnlock(FDO_EXTENSION* extension, PIRP irp, NTSTATUS status)
{
    PIO_REMOVE_LOCK lock = HeldPowerLock(extension);
    CompletePower(irp, status);
    ReleasePowerLock(lock);
    return status;
}

NTSTATUS PassPowerDown(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    // Skipping hands this driver's own stack location to the lower driver, which leaves no place
    // for a completion routine. The request may be gone once PoCallDriver returns, so only the
    // returned status is used.
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->LowerDevice, irp);
}

NTSTATUS SendPowerDown(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                       PVOID context)
{
    // The request may complete before PoCallDriver returns, so it is marked pending first and
    // STATUS_PENDING is returned whatever the lower driver answers.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE values call the routine on success, error and cancel, so what it releases,
    // such as the lock or a context, is let go in each case.
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
    PoCallDriver(ExtensionOf(device)->LowerDevice, irp);
    return STATUS_PENDING;
}

// Returns null when the pool is exhausted. Otherwise the block belongs to the caller and is freed
// with ExFreePool when the power operation ends.
POWER_CONTEXT* NewPowerContext(PDEVICE_OBJECT device, PIRP systemRequest, PIRP ioctlRequest)
{
    auto context = AllocateZeroed<POWER_CONTEXT>(sizeof(POWER_CONTEXT), AllocationTag());
    if (context) {
        context->Device = device;
        context->SystemRequest = systemRequest;
        context->IoctlRequest = ioctlRequest;
    }
    return context.Release();
}

ULONG DeviceStateFor(const FDO_EXTENSION* extension, SYSTEM_POWER_STATE state)
{
    // The bound check keeps the index inside the table that QueryCapabilities copied. For
    // PowerSystemSleeping3 (4), an entry of PowerDeviceD2 gives D2, while an entry of
    // PowerDeviceUnspecified (0) gives D3, as does a state of PowerSystemMaximum or above.
    const ULONG device = state < PowerSystemMaximum
                             ? static_cast<ULONG>(extension->Capabilities.DeviceState[state])
                             : static_cast<ULONG>(PowerDeviceUnspecified);
    return device == PowerDeviceUnspecified ? static_cast<ULONG>(PowerDeviceD3) : device;
}

void InitializePowerHandlers(FDO_EXTENSION* extension)
{
    extension->PowerHandlers[IRP_MN_WAIT_WAKE] = WaitWakeRequest;
    extension->PowerHandlers[IRP_MN_POWER_SEQUENCE] = PowerSequence;
    extension->PowerHandlers[IRP_MN_SET_POWER] = SetPower;
    extension->PowerHandlers[IRP_MN_QUERY_POWER] = QueryPower;
}

NTSTATUS PowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    // RemoveDevice sets this state before it deletes the device, so the request ends here and is
    // not sent to the lower driver.
    if (extension->PnpState == PnpStateRemoved) {
        return CompletePower(irp, STATUS_DELETE_PENDING);
    }
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // The range test must precede the table lookup. A null entry or a device still in PnpStateNew
    // falls through to DefaultPower, so no handler or power event runs for it.
    if (extension->PnpState != PnpStateNew && minor < kPowerMinors &&
        extension->PowerHandlers[minor]) {
        return extension->PowerHandlers[minor](device, irp);
    }
    return DefaultPower(device, irp);
}
