// Plug and Play requests by minor code: start, the stop queries and their
// cancels, capabilities and relations here; removals in PnpRemoval.cpp. A
// handler that forwards and waits completes the request itself and returns
// its status; one that passes the request down returns the lower driver's.
#include "PnpRemoval.h"

namespace {

NTSTATUS DefaultPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.DefaultPnp;
    return hook ? hook(device, irp) : ForwardRequest(device, irp, FALSE);
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardRequest(device, irp, FALSE);
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    NTSTATUS status = ForwardRequest(device, irp, TRUE);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    status = CallPnpEventHook(device, irp, PnpEventStart);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    if (extension->Globals->Config->RegisterInterface) {
        status = IoSetDeviceInterfaceState(&extension->InterfaceName, TRUE);
    }
    SetDeviceStates(device, PnpStateStarted, 0, 0);
    // A device started again after a stop keeps the thread it has.
    if (NT_SUCCESS(ArmWaitWake(device)) && extension->Globals->WdmLevel < 4 &&
        !extension->ThreadObject) {
        StartDeviceThread(device);
    }
    if (extension->DevicePowerState != PowerDeviceD0) {
        extension->DevicePowerState = PowerDeviceD0;
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        PoSetPowerState(device, DevicePowerState, state);
    }
    SetDeviceStates(device, 0, IoStateAccept, PowerStatePowered);
    return CompleteRequest(irp, status);
}

NTSTATUS QueryStop(PDEVICE_OBJECT device, PIRP irp)
{
    const NTSTATUS status = CallPnpEventHook(device, irp, PnpEventQueryStop);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    SetDeviceStates(device, PnpStateStopPending, IoStateHold, 0);
    return PassDown(device, irp);
}

NTSTATUS StopDevice(PDEVICE_OBJECT device, PIRP irp)
{
    SetDeviceStates(device, PnpStateStopped, IoStateHold, 0);
    WaitForIdle(device);
    CancelWaitWake(device);
    CallPnpEventHook(device, irp, PnpEventStop);
    return PassDown(device, irp);
}

NTSTATUS CancelStop(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status = ForwardRequest(device, irp, TRUE);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    status = CallPnpEventHook(device, irp, PnpEventCancelStop);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    SetDeviceStates(device, PnpStateStarted, IoStateAccept, 0);
    QueueDrain(device);
    return CompleteRequest(irp, status);
}

NTSTATUS QueryCapabilities(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    PDEVICE_CAPABILITIES capabilities =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    capabilities->Removable = 1;
    capabilities->SurpriseRemovalOK = 1;
    NTSTATUS status = ForwardRequest(device, irp, TRUE);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    // The bus driver may have cleared them.
    capabilities->Removable = 1;
    capabilities->SurpriseRemovalOK = 1;
    RtlCopyMemory(&extension->Capabilities, capabilities, sizeof extension->Capabilities);
    if (extension->InstanceNumber == 0) {
        // All numbers were in use: the bus address's low byte, not claimed
        // in the table and so never released from it.
        extension->InstanceNumber = static_cast<UCHAR>(capabilities->Address & 0xFF);
    }
    status = CallPnpEventHook(device, irp, PnpEventQueryCapabilities);
    return CompleteRequest(irp, status, irp->IoStatus.Information);
}

// The driver adds no children, so bus relations pass down as they came.
NTSTATUS QueryRelations(PDEVICE_OBJECT device, PIRP irp)
{
    const NTSTATUS status = CallPnpEventHook(device, irp, PnpEventQueryRelations);
    if (!NT_SUCCESS(status)) {
        return CompleteRequest(irp, status);
    }
    return ForwardRequest(device, irp, FALSE);
}

} // namespace

void InitializePnpHandlers(FDO_EXTENSION* extension)
{
    for (MINOR_HANDLER*& handler : extension->PnpHandlers) {
        handler = DefaultPnp;
    }
    extension->PnpHandlers[IRP_MN_START_DEVICE] = StartDevice;
    extension->PnpHandlers[IRP_MN_QUERY_REMOVE_DEVICE] = QueryRemove;
    extension->PnpHandlers[IRP_MN_REMOVE_DEVICE] = RemoveDevice;
    extension->PnpHandlers[IRP_MN_CANCEL_REMOVE_DEVICE] = CancelRemove;
    extension->PnpHandlers[IRP_MN_STOP_DEVICE] = StopDevice;
    extension->PnpHandlers[IRP_MN_QUERY_STOP_DEVICE] = QueryStop;
    extension->PnpHandlers[IRP_MN_CANCEL_STOP_DEVICE] = CancelStop;
    extension->PnpHandlers[IRP_MN_QUERY_DEVICE_RELATIONS] = QueryRelations;
    extension->PnpHandlers[IRP_MN_QUERY_CAPABILITIES] = QueryCapabilities;
    extension->PnpHandlers[IRP_MN_SURPRISE_REMOVAL] = SurpriseRemoval;
}

NTSTATUS PnpDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor < kPnpMinors) {
        return ExtensionOf(device)->PnpHandlers[minor](device, irp);
    }
    return DefaultPnp(device, irp);
}
