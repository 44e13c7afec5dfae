// The device state words and the driver's instance numbers 1 to 255.
#include "DriverBase.h"

// Keeps a device's state words, each with its previous value, and hands out instance numbers from
// the driver-wide table. A zero argument leaves its word alone, and so does the value already in
// force, so a repeated set does not overwrite the previous value that RestorePnpState goes back
// to. The table is shared by the driver's devices and is used here only under the globals' spin
// lock.
void SetDeviceStates(PDEVICE_OBJECT device, ULONG pnpState, ULONG ioState,
                     ULONG powerTransitionState)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (pnpState && pnpState != extension->PnpState) {
        extension->PreviousPnpState = extension->PnpState;
        extension->PnpState = pnpState;
    }
    if (ioState && ioState != extension->IoState) {
        extension->PreviousIoState = extension->IoState;
        extension->IoState = ioState;
    }
    if (powerTransitionState && powerTransitionState != extension->PowerTransitionState) {
        extension->PreviousPowerTransitionState = extension->PowerTransitionState;
        extension->PowerTransitionState = powerTransitionState;
    }
}

void RestorePnpState(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    // Goes back one step: started, then stop pending, gives started again, and a second call
    // changes nothing.
    extension->PnpState = extension->PreviousPnpState;
}

UCHAR ClaimInstanceNumber(PDEVICE_OBJECT device, ULONG number)
{
    DRIVER_GLOBALS* globals = ExtensionOf(device)->Globals;
    if (number < 1 || number > kInstanceNumbers) {
        return 0;
    }
    KIRQL irql;
    KeAcquireSpinLock(&globals->Lock, &irql);
    // Test and mark share one lock hold, so two devices cannot both get the number.
    const bool free = globals->UsedInstances[number - 1] == 0;
    globals->UsedInstances[number - 1] = 1;
    KeReleaseSpinLock(&globals->Lock, irql);
    return free ? static_cast<UCHAR>(number) : 0;
}

UCHAR ClaimFreeInstanceNumber(PDEVICE_OBJECT device)
{
    DRIVER_GLOBALS* globals = ExtensionOf(device)->Globals;
    UCHAR claimed = 0;
    KIRQL irql;
    KeAcquireSpinLock(&globals->Lock, &irql);
    for (ULONG i = 0; i < kInstanceNumbers && !claimed; ++i) {
        if (!globals->UsedInstances[i]) {
            globals->UsedInstances[i] = 1;
            // With entries 0 and 1 taken this gives 3; a full table leaves 0.
            claimed = static_cast<UCHAR>(i + 1);
        }
    }
    KeReleaseSpinLock(&globals->Lock, irql);
    return claimed;
}

void ReleaseInstanceNumber(PDEVICE_OBJECT device, ULONG number)
{
    DRIVER_GLOBALS* globals = ExtensionOf(device)->Globals;
    if (number < 1 || number > kInstanceNumbers) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&globals->Lock, &irql);
    globals->UsedInstances[number - 1] = 0;
    KeReleaseSpinLock(&globals->Lock, irql);
}
