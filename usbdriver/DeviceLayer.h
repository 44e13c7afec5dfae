// The USB driver's device layer: what it plugs into the driver base at
// driver entry, each device's add and start, the I/O-control handlers, the
// pipe files and the firmware script replay, and the configuration blocks
// of the two driver builds (QjUsb, and ZLMUsbME for the older line).
#pragma once

#include "DriverBase.h"
#include "UsbPipeEngine.h"

constexpr ULONG kDriverTag = PoolTagOf("NXW!");

extern const DRIVER_CONFIG QjUsbDriverConfig;
extern const DRIVER_CONFIG ZlmUsbMeDriverConfig;

NTSTATUS DeviceLayerInit(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS DeviceLayerAddDevice(PDEVICE_OBJECT device);
// Plug and Play hook 0: configure, keep the serial number and the
// remote-wakeup bit, replay the firmware script.
NTSTATUS DeviceLayerStartDevice(PDEVICE_OBJECT device, PIRP irp);

// The I/O-control gate and the handler table it calls.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp);
void FillIoctlHandlers(PDEVICE_OBJECT device);

// Pipe files: a create names the pipe; reads and writes are transfers.
NTSTATUS PipeCreate(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PipeReadWrite(PDEVICE_OBJECT device, PIRP irp);

// The firmware script: records of control requests replayed at start.
NTSTATUS ExecuteScriptFile(PDEVICE_OBJECT device, PUNICODE_STRING path);
NTSTATUS ExecuteScript(PDEVICE_OBJECT device, PUCHAR buffer, ULONG length);
