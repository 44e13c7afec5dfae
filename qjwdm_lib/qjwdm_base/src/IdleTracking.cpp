// The outstanding-transfer count and the wait for it to reach 0. The count
// and the notification event change together under one spin lock, so the
// event is signalled exactly while no transfer is counted and every waiter
// wakes.
#include "DriverBase.h"

namespace {

constexpr LONGLONG kIdleWait = -5LL * 10'000'000; // 5 s, relative

} // namespace

void CountTransferStart(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&extension->IdleLock, &irql);
    if (extension->OutstandingTransfers++ == 0) {
        KeClearEvent(&extension->IdleEvent);
    }
    KeReleaseSpinLock(&extension->IdleLock, irql);
}

void CountTransferEnd(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&extension->IdleLock, &irql);
    if (extension->OutstandingTransfers > 0 && --extension->OutstandingTransfers == 0) {
        KeSetEvent(&extension->IdleEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&extension->IdleLock, irql);
}

ULONG OutstandingTransfers(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&extension->IdleLock, &irql);
    const ULONG count = extension->OutstandingTransfers;
    KeReleaseSpinLock(&extension->IdleLock, irql);
    return count;
}

namespace {

// Waits for the idle event; once it is set, waits for the lock too: the
// last transfer signals the event while it still holds the lock, and the
// caller may free the device as soon as this returns.
NTSTATUS WaitForIdleEvent(PDEVICE_OBJECT device, LONGLONG relativeTimeout)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    LARGE_INTEGER timeout;
    timeout.QuadPart = relativeTimeout;
    const NTSTATUS status =
        KeWaitForSingleObject(&extension->IdleEvent, Executive, KernelMode, FALSE, &timeout);
    if (status != STATUS_TIMEOUT) {
        OutstandingTransfers(device);
    }
    return status;
}

} // namespace

// Up to 5 s for the transfers to end; then the idle time-out hook (which
// aborts busy pipes) and up to 5 s more.
NTSTATUS WaitForIdle(PDEVICE_OBJECT device)
{
    FDO_EXTENSION* extension = ExtensionOf(device);
    if (OutstandingTransfers(device) == 0) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = WaitForIdleEvent(device, kIdleWait);
    if (status != STATUS_TIMEOUT) {
        return status;
    }
    if (DEVICE_HOOK* hook = extension->Globals->Hooks.IdleTimeout) {
        hook(device);
    }
    return WaitForIdleEvent(device, kIdleWait);
}
