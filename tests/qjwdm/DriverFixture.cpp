// The driver on the kernel host, as most driver tests start it.
#include "DriverFixture.h"

#include <thread>

namespace drivertest {

namespace {

// A driver entry has a fixed signature with no room for a configuration, so the pointer passes
// through here. It is not a copy: the configuration must outlive its use by the driver entry.
const DRIVER_CONFIG* gConfig = nullptr;

NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return QjwdmDriverEntry(*gConfig, driver, registryPath);
}

void TransferEnded(PDEVICE_OBJECT, PVOID, PVOID context)
{
    KeSetEvent(&static_cast<PendingTransfer*>(context)->done, IO_NO_INCREMENT, FALSE);
}

} // namespace

// The endpoint addresses in the descriptor and the keys of the behaviours must agree: 0x01 takes
// bulk data, 0x81 loops it back and 0x82 is isochronous.
void MakeStandardDevice(TestDevice& device, bool remoteWakeup)
{
    using namespace zelmsim::usb;
    device.deviceDescriptor = DeviceDescriptor(0xA7C3, 0x0001, 3);
    // Bit 5 of the attributes announces remote wake-up, so 0x80 becomes 0xA0 when it is asked for.
    device.configurations[0] = ConfigurationDescriptor(
        {InterfaceDescriptor(0, 0, 3), EndpointDescriptor(0x01, 2, 64),
         EndpointDescriptor(0x81, 2, 64), EndpointDescriptor(0x82, 1, 192, 1)},
        remoteWakeup ? 0xA0 : 0x80);
    device.languages = LanguageList({0x0409});
    // Index 3 matches the last argument of the device descriptor above, and 0x0409 the one
    // language listed.
    device.strings[{3, 0x0409}] = StringDescriptor(u"TEST1");
    device.endpoints[0x01] = {EndpointBehaviour::Kind::Sink};
    device.endpoints[0x81] = {EndpointBehaviour::Kind::Loopback};
    device.endpoints[0x82] = {EndpointBehaviour::Kind::Isochronous};
}

NTSTATUS DriverFixture::Load(const DRIVER_CONFIG& config)
{
    // Set before the load, because TestEntry reads it while the host loads the driver.
    gConfig = &config;
    return host.LoadDriver(TestEntry);
}

kernelhost::Arrival DriverFixture::Arrive(TestDevice& device,
                                          const kernelhost::PlugOptions& options,
                                          const DRIVER_CONFIG& config)
{
    // A driver that is already loaded keeps the configuration it started with, so a later arrival
    // must not replace it.
    if (!host.Driver()) {
        gConfig = &config;
    }
    host.SetDriverEntry(TestEntry);
    return host.Arrive(device, options);
}

PDEVICE_OBJECT DriverFixture::Plug(TestDevice& device, const kernelhost::PlugOptions& options)
{
    return host.Plug(device, options);
}

PDEVICE_OBJECT DriverFixture::PlugAndAdd(TestDevice& device, const kernelhost::PlugOptions& options)
{
    PDEVICE_OBJECT physical = Plug(device, options);
    // A failed add gives null, which callers must check before using the device.
    return NT_SUCCESS(host.AddDevice(physical)) ? host.DeviceAbove(physical) : nullptr;
}

PDEVICE_OBJECT DriverFixture::StartStandard(TestDevice*& device)
{
    device = &NewDevice();
    MakeStandardDevice(*device);
    PDEVICE_OBJECT fdo = PlugAndAdd(*device);
    if (fdo) {
        // A failed configuration fails the test but does not stop it; the device is still returned
        // so that the caller can remove it.
        EXPECT_EQ(Configure(fdo), STATUS_SUCCESS);
    }
    return fdo;
}

NTSTATUS DriverFixture::Configure(PDEVICE_OBJECT device)
{
    return host.Run([&] { return ConfigureDevice(device); });
}

NTSTATUS DriverFixture::Remove(PDEVICE_OBJECT device)
{
    kernelhost::Request remove;
    remove.major = IRP_MJ_PNP;
    remove.minor = IRP_MN_REMOVE_DEVICE;
    return host.Send(device, remove).status;
}

void DriverFixture::UnloadExpectingNoLeaks()
{
    host.UnloadDriver();
    EXPECT_EQ(host.Pool(kDriverPoolTag).liveBlocks, 0u);
    EXPECT_EQ(host.Pool(kUsbdiPoolTag).liveBlocks, 0u);
    // Without this, zero live blocks could simply mean that the tag was never used. A test that
    // calls this must therefore have caused at least one such allocation.
    EXPECT_GT(host.Pool(kUsbdiPoolTag).allocations, 0u);
}

PendingTransfer& DriverFixture::Begin(PDEVICE_OBJECT device, UCHAR endpoint, void* data,
                                      ULONG length, UsbTransferHeader* header, ULONG headerLength)
{
    // The driver gets the address of this element as its context and the caller keeps a reference,
    // so the container must not move its elements when it grows.
    PendingTransfer& transfer = transfers_.emplace_back();
    host.Run([&] {
        KeInitializeEvent(&transfer.done, NotificationEvent, FALSE);
        transfer.started = StartTransfer(device, endpoint, data, nullptr, length, header,
                                         headerLength, TransferEnded, &transfer, 0);
        // A transfer that did not go pending is marked done here, so a later Wait on it returns
        // instead of blocking.
        if (transfer.started != STATUS_PENDING) {
            KeSetEvent(&transfer.done, IO_NO_INCREMENT, FALSE);
        }
    });
    return transfer;
}

TRANSFER_RECORD DriverFixture::Wait(PendingTransfer& transfer)
{
    // A notification event stays set, so waiting again on a finished transfer returns at once.
    host.Run([&] { KeWaitForSingleObject(&transfer.done, Executive, KernelMode, FALSE, nullptr); });
    return transfer.record;
}

void DriverFixture::Settle(PDEVICE_OBJECT device)
{
    EXPECT_EQ(host.Run([&] { return WaitForIdle(device); }), STATUS_SUCCESS);
}

void DriverFixture::WaitUntilOnBus(PDEVICE_OBJECT device, std::size_t pending)
{
    const int port = host.PortOf(ExtensionOf(device)->PhysicalDevice);
    // There is no time limit, so the caller must already have started enough transfers to reach
    // the count.
    while (host.Bus().PendingTransfers(port) < pending) {
        std::this_thread::yield();
    }
}

TRANSFER_RECORD DriverFixture::Transfer(PDEVICE_OBJECT device, UCHAR endpoint, void* data,
                                        ULONG length, UsbTransferHeader* header, ULONG headerLength)
{
    PendingTransfer& transfer = Begin(device, endpoint, data, length, header, headerLength);
    // For a transfer that is expected to be refused, use Begin and look at its started status
    // instead.
    EXPECT_EQ(transfer.started, STATUS_PENDING);
    return Wait(transfer);
}

void DriverFixture::WaitUntil(const std::function<bool()>& condition)
{
    host.Run([&] {
        while (!condition()) {
            std::this_thread::yield();
        }
    });
}

std::vector<zelmsim::usb::UsbLogEntry> DriverFixture::Logged(USHORT function)
{
    std::vector<zelmsim::usb::UsbLogEntry> entries;
    // Keeps the order of the log and covers what was recorded since it was last cleared.
    for (const auto& entry : host.Bus().Log()) {
        if (entry.function == function) {
            entries.push_back(entry);
        }
    }
    return entries;
}

void StartedDeviceFixture::SetUp()
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    fdo = StartStandard(device);
    ASSERT_NE(fdo, nullptr);
    // Cleared last, so tests see their own traffic and not that of start-up. A failed ASSERT above
    // ends SetUp, and the test body is then skipped.
    host.Bus().ClearLog();
}

} // namespace drivertest
