// Power requests: a removed device refuses them; every other one passes
// down through the power manager.
#include "DriverBase.h"

namespace {

NTSTATUS DefaultPower(PDEVICE_OBJECT device, PIRP irp)
{
    PDRIVER_DISPATCH hook = DriverGlobals()->Hooks.DefaultPower;
    if (hook) {
        return hook(device, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->LowerDevice, irp);
}

} // namespace

NTSTATUS PowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (extension->PnpState == PnpStateRemoved) {
        PoStartNextPowerIrp(irp);
        return CompleteRequest(irp, STATUS_DELETE_PENDING);
    }
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (extension->PnpState != PnpStateNew && minor < kPowerMinors &&
        extension->PowerHandlers[minor]) {
        return extension->PowerHandlers[minor](device, irp);
    }
    return DefaultPower(device, irp);
}
