// The handlers of the 18 I/O-control codes, and what they share: the
// request's one buffer and its lengths, and the two ways a handler answers.
#pragma once

#include "DeviceLayer.h"

// The system buffer serves as input and output (buffered I/O).
struct IOCTL_BUFFER {
    PUCHAR Data;
    ULONG In;
    ULONG Out;
};

inline IOCTL_BUFFER IoctlBufferOf(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer),
            location->Parameters.DeviceIoControl.InputBufferLength,
            location->Parameters.DeviceIoControl.OutputBufferLength};
}

// Information 0 and the failure; the base completes the request.
inline NTSTATUS Refuse(PIRP irp, NTSTATUS status = STATUS_INVALID_PARAMETER)
{
    irp->IoStatus.Information = 0;
    return status;
}

// Information as given, never past the output buffer.
inline NTSTATUS Answer(PIRP irp, ULONG_PTR information, NTSTATUS status = STATUS_SUCCESS)
{
    const ULONG out = IoctlBufferOf(irp).Out;
    irp->IoStatus.Information = information < out ? information : out;
    return status;
}

NTSTATUS ControlTransfer(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PipeTransfer(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS SetPowerState(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS GetLocation(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS GetFriendlyName(PDEVICE_OBJECT device, PIRP irp);
