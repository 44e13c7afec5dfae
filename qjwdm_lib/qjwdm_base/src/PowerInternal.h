// What the power handlers share: the power event hook points, the remove
// lock around power requests, and the ways a power request leaves the
// driver (completed, passed down, sent down with a completion routine).
#pragma once

#include "DriverBase.h"

// Points of power processing where the device layer may be called.
enum POWER_EVENT : ULONG {
    PowerEventWaitWakeReceived = 0,
    PowerEventWaitWakeCancelled = 1,
    PowerEventWaitWakeCompleted = 2,
    PowerEventBeforeArming = 3,
    PowerEventWoken = 4,
    PowerEventSequenceReceived = 5,
    PowerEventSequenceCompleted = 6,
    PowerEventSetPower = 7,
    PowerEventSystemSetPower = 8,
    PowerEventSystemSetPowerCompleted = 9,
    PowerEventOwnDevicePowerDone = 11,
    PowerEventDeviceSetPower = 12,
    PowerEventPowerDown = 13,
    PowerEventPowerDownCompleted = 14,
    PowerEventPowerUp = 15,
    PowerEventPowerUpCompleted = 16,
    PowerEventQueryPower = 17,
    PowerEventSystemQueryPower = 18,
    PowerEventSystemQueryPowerCompleted = 19,
    PowerEventDeviceQueryForSystemDone = 20,
    PowerEventDeviceQueryPower = 21,
    PowerEventDeviceQueryPowerCompleted = 22,
    PowerEventAfterIdleWait = 23,
};

// Source lines the remove lock is acquired with, for the platform's tracking.
enum POWER_LOCK_LINE : ULONG {
    PowerLockWaitWake = 56,
    PowerLockSequence = 121,
    PowerLockSystemSetPower = 264,
    PowerLockPowerDown = 446,
    PowerLockPowerUp = 507,
    PowerLockSystemQueryPower = 568,
};

NTSTATUS AcquirePowerLock(FDO_EXTENSION* extension, ULONG line);
void ReleasePowerLock(FDO_EXTENSION* extension);
// The remove lock a power path holds, or null where the build takes none.
// Once the path's request is complete only a held remove lock keeps the
// device: read it before the completion, release it after.
PIO_REMOVE_LOCK HeldPowerLock(FDO_EXTENSION* extension);
void ReleasePowerLock(PIO_REMOVE_LOCK lock);

// Starts the next power request and completes this one.
NTSTATUS CompletePower(PIRP irp, NTSTATUS status);
// The same for a request whose handler holds the power lock, which it lets go
// without touching the device after the completion.
NTSTATUS CompletePowerAndUnlock(FDO_EXTENSION* extension, PIRP irp, NTSTATUS status);
// Starts the next power request and passes this one down without a routine.
NTSTATUS PassPowerDown(PDEVICE_OBJECT device, PIRP irp);
// Marks the request pending and sends it down with the routine; STATUS_PENDING.
NTSTATUS SendPowerDown(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                       PVOID context);

// The handlers by request kind.
NTSTATUS SystemSetPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS SystemQueryPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DeviceSetPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DeviceQueryPower(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS WaitWakeRequest(PDEVICE_OBJECT device, PIRP irp);

// The I/O state goes back to accept when the device is started and in D0.
void ResumeIo(PDEVICE_OBJECT device);
// A system request whose device request will not come: completed with its
// own status, the context freed.
void FinishSystemRequest(POWER_CONTEXT* context);
// The device state the capabilities give for a system state (D3 when none).
ULONG DeviceStateFor(const FDO_EXTENSION* extension, SYSTEM_POWER_STATE state);
