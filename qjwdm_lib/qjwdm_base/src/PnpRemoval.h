// The Plug and Play handlers of removal: query remove and its cancel,
// surprise removal and removal.
#pragma once

#include "DriverBase.h"

NTSTATUS QueryRemove(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CancelRemove(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS SurpriseRemoval(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS RemoveDevice(PDEVICE_OBJECT device, PIRP irp);
