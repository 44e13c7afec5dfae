// Plug and Play requests by minor code: the extension's table sends each
// handled code to its handler and every other one down the stack. Removal
// waits for transfers before the device layer frees what they use.
#include "DriverBase.h"

namespace {

NTSTATUS DefaultPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.DefaultPnp;
    return hook ? hook(device, irp) : ForwardRequest(device, irp, FALSE);
}

// Transfers end (or are aborted) and held requests drain.
void StopAndFlush(PDEVICE_OBJECT device)
{
    WaitForIdle(device);
    DrainHeldRequests(device);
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
    if (extension->Globals->WdmLevel >= 4) {
        IoAcquireRemoveLock(&extension->RemoveLock, nullptr);
        IoReleaseRemoveLockAndWait(&extension->RemoveLock, nullptr);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = ForwardRequest(device, irp, FALSE);
    DeleteFunctionDevice(device);
    return status;
}

} // namespace

void InitializeMinorHandlers(FDO_EXTENSION* extension)
{
    for (MINOR_HANDLER*& handler : extension->PnpHandlers) {
        handler = DefaultPnp;
    }
    extension->PnpHandlers[IRP_MN_REMOVE_DEVICE] = RemoveDevice;
    for (MINOR_HANDLER*& handler : extension->PowerHandlers) {
        handler = nullptr;
    }
}

NTSTATUS PnpDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor < kPnpMinors) {
        return ExtensionOf(device)->PnpHandlers[minor](device, irp);
    }
    return DefaultPnp(device, irp);
}
