// A test of the driver's own code on the kernel host: the driver loaded
// with a configuration block, devices plugged on the simulated bus and added,
// removed through Plug and Play, and the pool checked after unload.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <vector>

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
// 64 bytes, isochronous IN 0x82 of 192 bytes, English only, serial "TEST1";
// attributes 0xA0 when it can wake the system.
void MakeStandardDevice(TestDevice& device, bool remoteWakeup = false);

// A transfer the test started: its record and the event its end sets.
struct PendingTransfer {
    TRANSFER_RECORD record;
    KEVENT done;
    NTSTATUS started;
};

class DriverFixture : public hosttest::HostFixture {
protected:
    // The driver's tests read what reached the bus (Logged, Bus().Log()).
    DriverFixture() { host.Bus().KeepLog(zelmsim::usb::UsbBus::kTestLogCapacity); }

    NTSTATUS Load(const DRIVER_CONFIG& config = QjUsbDriverConfig);
    // A device that arrives through the Plug and Play manager, which loads
    // the driver with this configuration first when none is loaded.
    kernelhost::Arrival Arrive(TestDevice& device, const kernelhost::PlugOptions& options = {},
                               const DRIVER_CONFIG& config = QjUsbDriverConfig);
    PDEVICE_OBJECT Plug(TestDevice& device, const kernelhost::PlugOptions& options = {});
    // Plugs and adds a device; the driver's device object, or null.
    PDEVICE_OBJECT PlugAndAdd(TestDevice& device, const kernelhost::PlugOptions& options = {});
    // A standard device, added and configured.
    PDEVICE_OBJECT StartStandard(TestDevice*& device);
    NTSTATUS Configure(PDEVICE_OBJECT device);
    NTSTATUS Remove(PDEVICE_OBJECT device);
    // Unloads the driver and expects nothing left of either pool tag.
    void UnloadExpectingNoLeaks();

    // Starts a transfer on the engine (inside host code); Wait ends it.
    PendingTransfer& Begin(PDEVICE_OBJECT device, UCHAR endpoint, void* data, ULONG length,
                           UsbTransferHeader* header = nullptr, ULONG headerLength = 0);
    TRANSFER_RECORD Wait(PendingTransfer& transfer);
    // Until the device's counted transfers have ended: a transfer counts
    // itself off after its callback and its memory.
    void Settle(PDEVICE_OBJECT device);
    // Until the bus holds this many requests of the device: a transfer's
    // first chunk reaches the bus from a DPC, after StartTransfer returned.
    void WaitUntilOnBus(PDEVICE_OBJECT device, std::size_t pending = 1);
    TRANSFER_RECORD Transfer(PDEVICE_OBJECT device, UCHAR endpoint, void* data, ULONG length,
                             UsbTransferHeader* header = nullptr, ULONG headerLength = 0);
    // Until the condition holds, with the virtual clock held still: host
    // threads that act at once (a power request on its way) still run.
    void WaitUntil(const std::function<bool()>& condition);
    // The bus log entries of one URB function.
    std::vector<zelmsim::usb::UsbLogEntry> Logged(USHORT function);

private:
    std::list<PendingTransfer> transfers_;
};

// The driver loaded and a standard device added and configured, with an
// empty bus log.
class StartedDeviceFixture : public DriverFixture {
protected:
    void SetUp() override;
    int Port() { return host.PortOf(ExtensionOf(fdo)->PhysicalDevice); }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

} // namespace drivertest
