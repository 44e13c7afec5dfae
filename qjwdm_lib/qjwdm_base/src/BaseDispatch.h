// The base's own dispatch routines, set by driver entry.
#pragma once

#include "DriverBase.h"

// Declares the routines that answer the driver's requests, all in the form the I/O manager calls:
// device and IRP in, status out.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CreateDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CloseDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ReadWriteDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS DeviceControlDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS SystemControlDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CleanupDispatch(PDEVICE_OBJECT device, PIRP irp);
