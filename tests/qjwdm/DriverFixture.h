// A test of the driver's own code on the kernel host: the driver loaded
// with a configuration block, devices plugged on the simulated bus and added,
// removed through Plug and Play, and the pool checked after unload.
#pragma once

#include <string>

#include "DeviceLayer.h"
#include "HostFixture.h"
#include "UsbPipeEngine.h"
#include "usb/TestDevice.h"

namespace drivertest {

using zelmsim::usb::Bytes;
using zelmsim::usb::EndpointBehaviour;
using zelmsim::usb::TestDevice;

constexpr ULONG kDriverPoolTag = kernelhost::PoolTag("NXW!");
constexpr ULONG kUsbdiPoolTag = kernelhost::PoolTag("Wdm ");

// The device most tests use: one interface with bulk OUT 0x01 and IN 0x81 of
// 64 bytes, isochronous IN 0x82 of 192 bytes, English only, serial "TEST1".
void MakeStandardDevice(TestDevice& device);

class DriverFixture : public hosttest::HostFixture {
protected:
    NTSTATUS Load(const DRIVER_CONFIG& config = QjUsbDriverConfig);
    PDEVICE_OBJECT Plug(TestDevice& device, const kernelhost::PlugOptions& options = {});
    // Plugs and adds a device; the driver's device object, or null.
    PDEVICE_OBJECT PlugAndAdd(TestDevice& device, const kernelhost::PlugOptions& options = {});
    // A standard device, added and configured.
    PDEVICE_OBJECT StartStandard(TestDevice*& device);
    NTSTATUS Configure(PDEVICE_OBJECT device);
    NTSTATUS Remove(PDEVICE_OBJECT device);
    // Unloads the driver and expects nothing left of either pool tag.
    void UnloadExpectingNoLeaks();
};

} // namespace drivertest
