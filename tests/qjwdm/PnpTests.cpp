// Plug and Play through the kernel host's Plug and Play manager: the states
// and statuses of start, the stop and remove queries with their cancels and
// a rebalance, orderly and surprise removal with transfers outstanding, a
// device back on the bus while its old stack waits, a query remove during a sleep, the capabilities copy, instance numbers at
// their limit and on the older line, and the older levels' system thread.
#include <algorithm>
#include <atomic>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::kDriverPoolTag;
using drivertest::MakeStandardDevice;
using drivertest::PendingTransfer;
using drivertest::TestDevice;
using kernelhost::PlugOptions;
using kernelhost::Seconds;

// Takes devices through start, stop, removal and sleep, and compares the states the driver keeps
// in its extension with what the kernel host observes. States groups the PnP, I/O and power values
// so that one comparison covers them, and StatesOf reads them from a live function device.
// ArriveStandard brings a device up and records its pointers, and Outstanding leaves a transfer on
// the bus for a removal to deal with. Tests that remove the last device then expect the driver to
// be unloaded, with no pool block left.
struct States {
    ULONG pnp;
    ULONG io;
    ULONG power;
    bool operator==(const States&) const = default;
};

// Lets a failed EXPECT_EQ print the three values by name.
std::ostream& operator<<(std::ostream& out, const States& states)
{
    return out << "{PnP " << states.pnp << ", I/O " << states.io << ", power " << states.power
               << "}";
}

// The device must still exist, so take the states before a removal completes.
States StatesOf(PDEVICE_OBJECT fdo)
{
    const FDO_EXTENSION* extension = ExtensionOf(fdo);
    return {extension->PnpState, extension->IoState, extension->PowerTransitionState};
}

constexpr States kWorking{PnpStateStarted, IoStateAccept, PowerStatePowered};

class Pnp : public DriverFixture {
protected:
    // A standard device, arrived and started; false when it did not start.
    bool ArriveStandard(const PlugOptions& options = {},
                        const DRIVER_CONFIG& config = QjUsbDriverConfig, bool wake = false)
    {
        // Each call overwrites device, pdo and fdo. A test that goes on using an earlier device
        // must save its pointers first.
        device = &NewDevice();
        MakeStandardDevice(*device, wake);
        const kernelhost::Arrival arrival = Arrive(*device, options, config);
        pdo = arrival.physical;
        fdo = arrival.function;
        return arrival.status == STATUS_SUCCESS && fdo;
    }

    // A transfer on 0x81 that the device never answers, already at the bus.
    PendingTransfer& Outstanding()
    {
        device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
        PendingTransfer& transfer = Begin(fdo, 0x81, buffer_.data(), 64);
        EXPECT_EQ(transfer.started, STATUS_PENDING);
        WaitUntilOnBus(fdo);
        return transfer;
    }

    int InterfaceDisables() const { return disables_; }
    // Counts only changes to disabled, so the enable at start does not show. The counter is atomic
    // because the host makes the callback.
    void CountInterfaceDisables()
    {
        host.OnInterfaceChange([this](const kernelhost::InterfaceInfo& info) {
            if (!info.enabled) {
                ++disables_;
            }
        });
    }

    // Holds only after the last device has gone, since another one still present would keep the
    // driver loaded. It asks the host through pdo and does not touch fdo, which has been deleted.
    void ExpectGoneWithNothingLeft()
    {
        EXPECT_EQ(host.FunctionDevice(pdo), nullptr);
        EXPECT_EQ(host.Driver(), nullptr) << "the last removal unloads the driver";
        EXPECT_EQ(host.Pool(kDriverPoolTag).liveBlocks, 0u);
    }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;

private:
    // A member and not a local, because the transfer begun in Outstanding is still using it after
    // that method returns.
    Bytes buffer_ = Bytes(64);
    std::atomic<int> disables_ = 0;
};

TEST_F(Pnp, StatesThroughQueriesCancelsAndARebalance)
{
    ASSERT_TRUE(ArriveStandard());
    EXPECT_EQ(StatesOf(fdo), kWorking);
    EXPECT_EQ(ExtensionOf(fdo)->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(host.ReportedPowerState(fdo), PowerDeviceD0);
    // Each step starts from the state the one before left, so the order matters: a cancel needs
    // its query, and the last step starts from a working device.
    struct {
        const char* name;
        std::vector<UCHAR> minors;
        States after;
    } const steps[] = {
        {"query stop",
         {IRP_MN_QUERY_STOP_DEVICE},
         {PnpStateStopPending, IoStateHold, PowerStatePowered}},
        {"cancel stop", {IRP_MN_CANCEL_STOP_DEVICE}, kWorking},
        {"query remove",
         {IRP_MN_QUERY_REMOVE_DEVICE},
         {PnpStateRemovePending, IoStateHold, PowerStatePowered}},
        {"cancel remove", {IRP_MN_CANCEL_REMOVE_DEVICE}, kWorking},
        {"query stop, stop and start: it starts again",
         {IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE},
         kWorking},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        for (UCHAR minor : step.minors) {
            EXPECT_EQ(host.SendPnp(pdo, minor), STATUS_SUCCESS) << "minor " << int(minor);
        }
        EXPECT_EQ(StatesOf(fdo), step.after);
    }
    // The queries and their cancels must not select anything, or the count would be above 3.
    EXPECT_EQ(Logged(URB_FUNCTION_SELECT_CONFIGURATION).size(), 3u)
        << "selected at start, dropped at stop, selected again at the new start";
    Bytes data(100, 0x5A);
    // Shows that the pipes set up by the second start carry data.
    EXPECT_EQ(Transfer(fdo, 0x01, data.data(), 100).BytesTransferred, 100u);
    Settle(fdo);
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    ExpectGoneWithNothingLeft();
}

TEST_F(Pnp, OrderlyRemovalAbortsAnOutstandingTransferBeforeFreeing)
{
    ASSERT_TRUE(ArriveStandard());
    PendingTransfer& transfer = Outstanding();
    const auto start = host.Now();
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    // The comparison is exact, so time spent running the test must not move the host's clock.
    EXPECT_EQ(host.Now() - start, Seconds(5)) << "5 s for the transfer, then the abort ends it";
    const TRANSFER_RECORD record = Wait(transfer);
    EXPECT_EQ(record.NtStatus, STATUS_CANCELLED);
    EXPECT_EQ(record.UsbdStatus, USBD_STATUS_CANCELED);
    ExpectGoneWithNothingLeft();
}

TEST_F(Pnp, OrderlyRemovalIsRefusedWhileAHandleIsOpen)
{
    ASSERT_TRUE(ArriveStandard());
    const kernelhost::OpenFile handle = host.Open(pdo, L"");
    ASSERT_EQ(handle.status, STATUS_SUCCESS);
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_DEVICE_BUSY);
    // The refused removal must leave the device accepting I/O again, not stuck in the
    // remove-pending state.
    EXPECT_EQ(StatesOf(fdo), kWorking);
    EXPECT_EQ(host.Close(handle.file), STATUS_SUCCESS);
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    ExpectGoneWithNothingLeft();
}

// The driver stops and flushes once, at the surprise removal: the older
// line's build disables the interface there, QjUsb at the removal.
TEST_F(Pnp, SurpriseRemovalEndsWithTheLastHandle)
{
    const struct {
        const DRIVER_CONFIG* config;
        int disablesAtSurprise;
    } builds[] = {{&QjUsbDriverConfig, 0}, {&ZlmUsbMeDriverConfig, 1}};
    for (const auto& build : builds) {
        SCOPED_TRACE(build.config->OlderLine ? "ZLMUsbME" : "QjUsb");
        CountInterfaceDisables();
        // The counter runs on across both builds, so each round measures from its own start. The
        // second round begins with the 1 left by the first.
        const int before = InterfaceDisables();
        ASSERT_TRUE(ArriveStandard({}, *build.config));
        const kernelhost::OpenFile handle = host.Open(pdo, L"");
        ASSERT_EQ(handle.status, STATUS_SUCCESS);
        PendingTransfer& transfer = Outstanding();
        host.SurpriseRemove(pdo);
        // A surprise removal ends the transfer with STATUS_NO_SUCH_DEVICE, where an orderly one
        // ends it with STATUS_CANCELLED.
        EXPECT_EQ(Wait(transfer).NtStatus, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(StatesOf(fdo),
                  (States{PnpStateSurpriseRemoved, IoStateReject, PowerStatePowered}));
        EXPECT_EQ(host.FunctionDevice(pdo), fdo) << "removal waits for the handle";
        EXPECT_EQ(InterfaceDisables() - before, build.disablesAtSurprise);
        EXPECT_EQ(host.Close(handle.file), STATUS_SUCCESS);
        // The total is one disable for either build: 0 at the surprise and 1 at the removal for
        // QjUsb, 1 and then 0 for the older line.
        EXPECT_EQ(InterfaceDisables() - before, 1);
        ExpectGoneWithNothingLeft();
    }
}

// The device comes back while a handle still holds its old stack: its link
// is the new stack's, and the old stack's going at last leaves it enabled.
TEST_F(Pnp, DeviceBackWhileItsOldStackWaitsKeepsItsInterface)
{
    for (const DRIVER_CONFIG* config : {&QjUsbDriverConfig, &ZlmUsbMeDriverConfig}) {
        SCOPED_TRACE(config->OlderLine ? "ZLMUsbME" : "QjUsb");
        ASSERT_TRUE(ArriveStandard({}, *config));
        const kernelhost::OpenFile handle = host.Open(pdo, L"");
        ASSERT_EQ(handle.status, STATUS_SUCCESS);
        host.SurpriseRemove(pdo);
        // Saved because the next arrival replaces pdo, and the test must still ask whether the old
        // stack has gone.
        const PDEVICE_OBJECT oldPdo = pdo;
        ASSERT_TRUE(ArriveStandard({}, *config));
        // Looks only at entries of the current pdo, so an entry belonging to the old stack cannot
        // satisfy the check. It reads the list afresh on each call.
        const auto enabled = [&] {
            const auto interfaces = host.Interfaces();
            return std::any_of(interfaces.begin(), interfaces.end(), [&](const auto& entry) {
                return entry.physicalDevice == pdo && entry.enabled;
            });
        };
        EXPECT_TRUE(enabled());
        EXPECT_EQ(host.Close(handle.file), STATUS_SUCCESS);
        EXPECT_EQ(host.FunctionDevice(oldPdo), nullptr) << "the old stack has gone";
        EXPECT_TRUE(enabled()) << "the old stack disabled the new one's interface";
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
        ExpectGoneWithNothingLeft();
    }
}

TEST_F(Pnp, QueryRemoveDuringASleepTransitionIsRefused)
{
    ASSERT_TRUE(ArriveStandard());
    // Holds the set-power request so that the device stays in its transition while the query is
    // sent.
    host.HoldSystemSetPower(true);
    NTSTATUS sleep = STATUS_PENDING;
    // Started on the side, because the call cannot finish while the request is held and would
    // block the test before it could release it.
    host.Start([&] { sleep = host.SetSystemPower(PowerSystemSleeping3); });
    WaitUntil([&] { return ExtensionOf(fdo)->PowerTransitionState == PowerStateTransition; });
    EXPECT_EQ(host.SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_UNSUCCESSFUL);
    // The hold is released before the join, which would otherwise wait for a sleep that cannot
    // end. The sleep status is read only after the join.
    host.HoldSystemSetPower(false);
    host.JoinStarted();
    EXPECT_EQ(sleep, STATUS_SUCCESS);
    EXPECT_EQ(host.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(StatesOf(fdo), kWorking);
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    ExpectGoneWithNothingLeft();
}

TEST_F(Pnp, CapabilitiesWithoutRemovableAreKeptWithIt)
{
    ASSERT_TRUE(
        ArriveStandard({.busAddress = 4, .removable = false, .systemWake = PowerSystemSleeping2}));
    // Refers into the device's extension, so it must not be used after the removal below.
    const DEVICE_CAPABILITIES& kept = ExtensionOf(fdo)->Capabilities;
    // The device was plugged in as not removable, yet the driver's copy says it is. The wake state
    // and the address are kept as they were given.
    EXPECT_EQ(kept.Removable, 1u);
    EXPECT_EQ(kept.SurpriseRemovalOK, 1u);
    EXPECT_EQ(kept.SystemWake, PowerSystemSleeping2);
    EXPECT_EQ(kept.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(kept.Address, 4u);
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
}

// With all 255 numbers claimed, a device borrows its bus address's low
// byte; its removal leaves the owner's entry in use.
TEST_F(Pnp, BorrowedInstanceNumberStaysWithItsOwner)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    std::vector<PDEVICE_OBJECT> owners;
    // Claims the numbers 1 to 255 one by one. While its number is free, a device gets its own bus
    // address.
    for (ULONG address = 1; address <= 255; ++address) {
        owners.push_back(PlugAndAdd(NewDevice(), {.busAddress = address}));
        ASSERT_NE(owners.back(), nullptr);
        ASSERT_EQ(ExtensionOf(owners.back())->InstanceNumber, address);
    }
    // 0x107 is 263, beyond the 255 numbers, and its low byte is 7, which the seventh owner already
    // has.
    PDEVICE_OBJECT physical = Plug(NewDevice(), {.busAddress = 0x107});
    ASSERT_EQ(host.AddDevice(physical), STATUS_SUCCESS);
    PDEVICE_OBJECT borrower = host.DeviceAbove(physical);
    // Adding the device does not number it yet. The number comes with the capabilities query
    // below, which supplies the bus address.
    EXPECT_EQ(ExtensionOf(borrower)->InstanceNumber, 0);
    EXPECT_EQ(host.SendPnp(physical, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
    EXPECT_EQ(ExtensionOf(borrower)->InstanceNumber, 7);
    Remove(borrower);
    // Number 7 is kept in slot 6, as the numbers start at 1 and the table at 0. A removal that
    // released the borrowed number would clear the owner's entry.
    EXPECT_EQ(DriverGlobals()->UsedInstances[7 - 1], 1) << "the owner of 7 keeps it";
    // The owners must be removed as well before the driver can be unloaded.
    for (PDEVICE_OBJECT owner : owners) {
        Remove(owner);
    }
    UnloadExpectingNoLeaks();
}

TEST_F(Pnp, OlderLineNumbersDevicesInArrivalOrder)
{
    // Addresses 9 and 3 are neither 1 and 2 nor in rising order, so numbers taken from the bus
    // address would fail the checks below.
    ASSERT_TRUE(ArriveStandard({.busAddress = 9}, ZlmUsbMeDriverConfig));
    PDEVICE_OBJECT first = fdo;
    PDEVICE_OBJECT firstPdo = pdo;
    ASSERT_TRUE(ArriveStandard({.busAddress = 3, .instanceId = L"USB\\VID_A7C3&PID_0001\\TWO"},
                               ZlmUsbMeDriverConfig));
    EXPECT_EQ(ExtensionOf(first)->InstanceNumber, 1);
    EXPECT_EQ(ExtensionOf(fdo)->InstanceNumber, 2);
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    EXPECT_EQ(host.RemoveOrderly(firstPdo), STATUS_SUCCESS);
    EXPECT_EQ(host.Driver(), nullptr);
}

// Below WDM 1.10 a device whose wait-wake was armed has a system thread;
// it has ended by the time its device is deleted (the host reports one
// still running), however the device leaves and whatever another device's
// remote wake-up says.
TEST_F(Pnp, OlderLevelsThreadEndsBeforeItsDevice)
{
    enum class Leave { Orderly, Surprise, AfterAnotherWithoutWake };
    for (const DRIVER_CONFIG* config : {&QjUsbDriverConfig, &ZlmUsbMeDriverConfig}) {
        for (Leave leave : {Leave::Orderly, Leave::Surprise, Leave::AfterAnotherWithoutWake}) {
            SCOPED_TRACE(static_cast<int>(leave));
            // Version 1.05 is below 1.10. It is set before the arrival, since the thread must
            // already exist when the start returns.
            host.SetWdmVersion({{1, 0x05}});
            ASSERT_TRUE(ArriveStandard({}, *config, true));
            PDEVICE_OBJECT wakeFdo = fdo;
            PDEVICE_OBJECT wakePdo = pdo;
            EXPECT_NE(ExtensionOf(wakeFdo)->ThreadObject, nullptr);
            // The removal has to meet a wait-wake that is really pending at the bus, so that
            // ending both it and the thread is put to the test.
            WaitUntil([&] { return host.WakePending(wakePdo); });
            PDEVICE_OBJECT otherPdo = nullptr;
            if (leave == Leave::AfterAnotherWithoutWake) {
                ASSERT_TRUE(ArriveStandard({.instanceId = L"USB\\VID_A7C3&PID_0001\\NOWAKE"},
                                           *config, false));
                otherPdo = pdo;
                // A device without wake-up gets no thread, even while the first device's thread is
                // running.
                EXPECT_EQ(ExtensionOf(fdo)->ThreadObject, nullptr);
            }
            // No handle is open here, so the surprise removal runs to its end and no separate
            // orderly removal is needed.
            if (leave == Leave::Surprise) {
                host.SurpriseRemove(wakePdo);
            } else {
                EXPECT_EQ(host.RemoveOrderly(wakePdo), STATUS_SUCCESS);
            }
            EXPECT_FALSE(host.WakePending(wakePdo));
            // The driver stays loaded until this second device has gone too, so it is removed
            // before the check that the driver is unloaded.
            if (otherPdo) {
                EXPECT_EQ(host.RemoveOrderly(otherPdo), STATUS_SUCCESS);
            }
            EXPECT_EQ(host.Driver(), nullptr);
        }
    }
}

} // namespace
