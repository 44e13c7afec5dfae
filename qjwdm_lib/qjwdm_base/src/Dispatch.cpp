// The base's dispatch routines for every major function but Plug and Play
// and power, forwarding down the stack, completion, and the event hooks.
#include "BaseDispatch.h"

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

namespace {

NTSTATUS SignalForwarded(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    (void)device;
    (void)irp;
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Without wait the request goes down and belongs to the lower driver. With
// wait it comes back to the caller, who completes it.
NTSTATUS ForwardRequest(PDEVICE_OBJECT device, PIRP irp, BOOLEAN wait)
{
    PDEVICE_OBJECT lower = ExtensionOf(device)->LowerDevice;
    if (!wait) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalForwarded, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS CallPnpEventHook(PDEVICE_OBJECT device, PIRP irp, ULONG index)
{
    EVENT_HOOK* hook = index < kPnpEventHooks ? DriverGlobals()->PnpHooks[index] : nullptr;
    return hook ? hook(device, irp) : STATUS_SUCCESS;
}

NTSTATUS CallPowerEventHook(PDEVICE_OBJECT device, PIRP irp, ULONG index)
{
    EVENT_HOOK* hook = index < kPowerEventHooks ? DriverGlobals()->PowerHooks[index] : nullptr;
    return hook ? hook(device, irp) : STATUS_SUCCESS;
}

NTSTATUS DefaultDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.DefaultDispatch;
    return hook ? hook(device, irp) : ForwardRequest(device, irp, FALSE);
}

namespace {

// A create or close: its hook (none succeeds), the open-handle count moved
// by step when it did not fail, and completion unless it pends.
NTSTATUS OpenOrClose(PDEVICE_OBJECT device, PIRP irp, PDRIVER_DISPATCH hook, LONG step)
{
    const NTSTATUS status = hook ? hook(device, irp) : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        InterlockedExchangeAdd(&ExtensionOf(device)->OpenHandles, step);
    }
    return status == STATUS_PENDING ? status : CompleteRequest(irp, status);
}

} // namespace

NTSTATUS CreateDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return OpenOrClose(device, irp, DriverGlobals()->Hooks.Create, 1);
}

NTSTATUS CloseDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return OpenOrClose(device, irp, DriverGlobals()->Hooks.Close, -1);
}

NTSTATUS ReadWriteDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    const DISPATCH_HOOKS& hooks = DriverGlobals()->Hooks;
    PDRIVER_DISPATCH hook =
        IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ ? hooks.Read : hooks.Write;
    irp->IoStatus.Information = 0;
    const NTSTATUS status = hook ? hook(device, irp) : STATUS_SUCCESS;
    if (status == STATUS_PENDING) {
        return status;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DeviceControlDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.DeviceControl;
    const NTSTATUS status = hook ? hook(device, irp) : STATUS_NOT_SUPPORTED;
    if (status == STATUS_PENDING) {
        return status;
    }
    irp->IoStatus.Status = status;
    if (!hook) {
        irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SystemControlDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.SystemControl;
    return hook ? hook(device, irp) : ForwardRequest(device, irp, FALSE);
}

// A handle's cleanup: the cleanup hook ends the requests the handle has
// pending, then the request goes on as any other the base does not handle.
NTSTATUS CleanupDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    CLEANUP_HOOK* hook = DriverGlobals()->Hooks.Cleanup;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (hook && file) {
        hook(device, file);
    }
    return DefaultDispatch(device, irp);
}
