// The device layer's start-up: what it plugs into the base at driver entry
// and sets up for each device it is added to, and the build's configuration.
#pragma once

#include "DriverBase.h"

constexpr ULONG kDriverTag = PoolTagOf("NXW!");
constexpr ULONG kUsbdiTag = PoolTagOf("Wdm ");

NTSTATUS DeviceLayerInit(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS DeviceLayerAddDevice(PDEVICE_OBJECT device);

extern const DRIVER_CONFIG QjUsbDriverConfig;
