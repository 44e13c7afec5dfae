// Pipe and port requests through the driver to the simulated bus: a stall
// halts a pipe until it is reset, a port reset cancels what is pending and
// keeps the configuration, a port cycle drops it, and deconfiguring cancels
// every pending transfer.
#include <atomic>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::TestDevice;
using namespace zelmsim::usb;

// Checks what pipe resets, port resets, port cycles and deconfiguration do to a started device, by
// comparing the driver's transfer records with what the simulated bus and device saw. An entry in
// device->endpoints scripts how an endpoint answers. Where a transfer must be pending, Begin
// starts it, WaitUntilOnBus makes sure it has got as far as the bus, and Wait collects its record
// after the request that cancels it.
class PipesAndPorts : public drivertest::StartedDeviceFixture {
protected:
    // Looks the handle up on each call. The endpoint must be in the current configuration, because
    // the result is dereferenced at once.
    USBD_PIPE_HANDLE PipeOf(UCHAR endpoint)
    {
        ULONG a = 0;
        ULONG b = 0;
        return FindPipe(fdo, endpoint, &a, &b)->PipeHandle;
    }
};

TEST_F(PipesAndPorts, StallHaltsThePipeUntilItIsReset)
{
    device->endpoints[0x01] = {EndpointBehaviour::Kind::Stall};
    Bytes data(10, 1);
    TRANSFER_RECORD record = Transfer(fdo, 0x01, data.data(), 10);
    EXPECT_EQ(record.NtStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.UsbdStatus, USBD_STATUS_STALL_PID);
    // The endpoint would take data now, so the stall reported next comes from the halted pipe and
    // not from the device.
    device->endpoints[0x01] = {EndpointBehaviour::Kind::Sink};
    EXPECT_EQ(Transfer(fdo, 0x01, data.data(), 10).UsbdStatus, USBD_STATUS_STALL_PID)
        << "halted until reset";
    EXPECT_EQ(host.Run([&] { return SendResetPipe(fdo, PipeOf(0x01)); }), STATUS_SUCCESS);
    EXPECT_EQ(device->EndpointResets(0x01), 1);
    record = Transfer(fdo, 0x01, data.data(), 10);
    EXPECT_EQ(record.NtStatus, STATUS_SUCCESS);
    EXPECT_EQ(record.BytesTransferred, 10u);
}

TEST_F(PipesAndPorts, PortResetCancelsPendingAndKeepsTheConfiguration)
{
    device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
    Bytes in(64, 0);
    auto& transfer = Begin(fdo, 0x81, in.data(), 64);
    WaitUntilOnBus(fdo);
    EXPECT_EQ(host.Run([&] { return ResetPort(fdo); }), STATUS_SUCCESS);
    EXPECT_EQ(Wait(transfer).NtStatus, STATUS_CANCELLED);
    EXPECT_TRUE(host.Bus().Configured(Port()));
    Bytes out(10, 2);
    // No configuration was selected again, so this transfer shows that the pipe on 0x01 outlived
    // the reset.
    EXPECT_EQ(Transfer(fdo, 0x01, out.data(), 10).NtStatus, STATUS_SUCCESS);
}

TEST_F(PipesAndPorts, PortCycleDropsTheConfiguration)
{
    EXPECT_EQ(host.Run([&] { return CyclePort(fdo); }), STATUS_SUCCESS);
    EXPECT_EQ(host.Bus().Cycles(Port()), 1);
    EXPECT_FALSE(host.Bus().Configured(Port()));
    Bytes out(10, 2);
    const TRANSFER_RECORD record = Transfer(fdo, 0x01, out.data(), 10);
    EXPECT_EQ(record.NtStatus, STATUS_INVALID_PARAMETER) << "its pipes are gone";
    EXPECT_EQ(record.UsbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
    // KeRaiseIrql stores the old level here, and it is restored before the lambda returns so that
    // later work does not run at DISPATCH_LEVEL.
    KIRQL irql;
    EXPECT_EQ(host.Run([&] {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        const NTSTATUS status = CyclePort(fdo);
        KeLowerIrql(irql);
        return status;
    }),
              STATUS_INVALID_PARAMETER)
        << "not above passive level";
}

TEST_F(PipesAndPorts, DeconfigureCancelsEveryPendingTransfer)
{
    device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
    Bytes in(64, 0);
    auto& transfer = Begin(fdo, 0x81, in.data(), 64);
    WaitUntilOnBus(fdo);
    EXPECT_EQ(host.Run([&] { return DeconfigureDevice(fdo); }), STATUS_SUCCESS);
    EXPECT_EQ(Wait(transfer).NtStatus, STATUS_CANCELLED);
    EXPECT_EQ(EngineOf(fdo)->InterfaceCount, 0u);
    Settle(fdo);
    EXPECT_EQ(OutstandingTransfers(fdo), 0u);
    EXPECT_EQ(device->Configuration(), 0);
    Remove(fdo);
    UnloadExpectingNoLeaks();
}

// A request the device layer held is passed down as it came once the
// device accepts I/O again: the bus sees the held port reset itself.
TEST_F(PipesAndPorts, HeldRequestGoesDownAsItCame)
{
    // Static because the hook below captures nothing and the queued entry must outlive the hook's
    // call. It is cleared first, since a static keeps its contents if the test runs again.
    static HELD_REQUEST entry;
    entry = {};
    DRIVER_GLOBALS* globals = DriverGlobals();
    globals->Hooks.DefaultDispatch = [](PDEVICE_OBJECT device, PIRP irp) -> NTSTATUS {
        // Marked pending before it is queued, since once it is on the list another thread may take
        // it and complete it. Having marked it, the hook must return STATUS_PENDING.
        IoMarkIrpPending(irp);
        entry.Irp = irp;
        FDO_EXTENSION* extension = ExtensionOf(device);
        ExInterlockedInsertTailList(&extension->HeldRequests, &entry.Links,
                                    &extension->HeldRequestsLock);
        return STATUS_PENDING;
    };
    kernelhost::Request reset;
    reset.major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    reset.ioControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
    std::atomic<bool> finished = false;
    NTSTATUS status = STATUS_PENDING;
    EXPECT_EQ(host.Submit(fdo, reset,
                          [&](const kernelhost::RequestResult& result) {
                              // The status is stored before the atomic flag is raised, so whoever
                              // sees finished as true can read it.
                              status = result.status;
                              finished = true;
                          }),
              STATUS_PENDING);
    globals->Hooks.DefaultDispatch = nullptr;
    host.Run([&] {
        SetDeviceStates(fdo, 0, IoStateAccept, 0);
        DrainHeldRequests(fdo);
    });
    WaitUntil([&] { return finished.load(); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Logged(0xFFFF).size(), 1u) << "the port reset reached the bus";
    EXPECT_TRUE(IsListEmpty(&ExtensionOf(fdo)->HeldRequests));
}

} // namespace
