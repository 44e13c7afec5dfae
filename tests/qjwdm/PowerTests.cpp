// Power through the kernel host's power manager: a standby with a transfer
// outstanding (hold at once, power-down once idle, the device state by
// wake), the return to working, a vetoed sleep, a sleep that changes
// nothing, a failing device set-power, and wait-wake: none without remote
// wake-up, and a wake that fires as its cancel begins.
#include <atomic>

#include "DriverFixture.h"

namespace {

using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::EndpointBehaviour;
using drivertest::MakeStandardDevice;
using drivertest::PendingTransfer;
using drivertest::TestDevice;
using kernelhost::PlugOptions;
using kernelhost::Seconds;

class Power : public DriverFixture {
protected:
    void ArriveStandard(bool wake, const DRIVER_CONFIG& config = QjUsbDriverConfig)
    {
        device = &NewDevice();
        MakeStandardDevice(*device, wake);
        const kernelhost::Arrival arrival = Arrive(*device, {}, config);
        ASSERT_EQ(arrival.status, STATUS_SUCCESS);
        pdo = arrival.physical;
        fdo = arrival.function;
        extension = ExtensionOf(fdo);
        if (wake) {
            WaitUntil([&] { return host.WakePending(pdo); });
        }
    }

    PendingTransfer& Outstanding()
    {
        device->endpoints[0x81] = {EndpointBehaviour::Kind::NakForever};
        PendingTransfer& transfer = Begin(fdo, 0x81, buffer_.data(), 64);
        WaitUntilOnBus(fdo);
        return transfer;
    }

    void ExpectWorking()
    {
        EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
        EXPECT_EQ(extension->IoState, static_cast<ULONG>(IoStateAccept));
        EXPECT_EQ(extension->PowerTransitionState, static_cast<ULONG>(PowerStatePowered));
        EXPECT_EQ(host.ReportedPowerState(fdo), PowerDeviceD0);
    }

    TestDevice* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    FDO_EXTENSION* extension = nullptr;

private:
    Bytes buffer_ = Bytes(64);
};

// I/O is held at once; the device powers down only after the transfer was
// given 5 s and aborted: to the capabilities' state for S3 with wake armed
// (D2), else D3. Working again brings D0, accept and a new wait-wake.
TEST_F(Power, StandbyWaitsForTransfersThenPowersDown)
{
    for (const bool wake : {true, false}) {
        SCOPED_TRACE(wake ? "wake armed" : "no wake");
        ArriveStandard(wake);
        PendingTransfer& transfer = Outstanding();
        const auto start = host.Now();
        NTSTATUS sleep = STATUS_PENDING;
        host.Start([&] { sleep = host.SetSystemPower(PowerSystemSleeping3); });
        // The clock is held over the look, or the 5 s could pass before it.
        host.Run([&] {
            WaitUntil([&] { return extension->IoState == IoStateHold; });
            EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD0))
                << "no power-down while the transfer runs";
        });
        host.JoinStarted();
        EXPECT_EQ(sleep, STATUS_SUCCESS);
        EXPECT_EQ(host.Now() - start, Seconds(5));
        EXPECT_EQ(Wait(transfer).NtStatus, STATUS_CANCELLED);
        const DEVICE_POWER_STATE asleep = wake ? PowerDeviceD2 : PowerDeviceD3;
        EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(asleep));
        EXPECT_EQ(host.BusPowerState(pdo), asleep);
        EXPECT_EQ(host.ReportedPowerState(fdo), asleep);
        EXPECT_EQ(extension->IoState, static_cast<ULONG>(IoStateHold));
        EXPECT_EQ(extension->PowerTransitionState, static_cast<ULONG>(PowerStateNotPowered));

        EXPECT_EQ(host.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
        ExpectWorking();
        EXPECT_EQ(host.BusPowerState(pdo), PowerDeviceD0);
        if (wake) {
            WaitUntil([&] { return host.WakePending(pdo); });
        }
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
        EXPECT_EQ(host.Driver(), nullptr);
    }
}

// The device query holds I/O while a transfer runs; when another driver
// then vetoes the sleep, the working state the system returns to (no device
// change needed) accepts I/O again.
TEST_F(Power, VetoedSleepLeavesTheDeviceAccepting)
{
    for (const bool transfer : {true, false}) {
        SCOPED_TRACE(transfer ? "transfer outstanding" : "idle");
        ArriveStandard(false);
        if (transfer) {
            Outstanding();
        }
        host.VetoNextSleep();
        EXPECT_EQ(host.SetSystemPower(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
        ExpectWorking();
        EXPECT_EQ(host.SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS)
            << "no transition state left behind";
        EXPECT_EQ(host.SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    }
}

// QjUsb guards its power and removal paths with the remove lock; the older
// line's build makes no remove-lock call at all.
TEST_F(Power, OnlyQjUsbTakesTheRemoveLock)
{
    const struct {
        const DRIVER_CONFIG* config;
        bool locks;
    } builds[] = {{&QjUsbDriverConfig, true}, {&ZlmUsbMeDriverConfig, false}};
    for (const auto& build : builds) {
        SCOPED_TRACE(build.config->OlderLine ? "ZLMUsbME" : "QjUsb");
        const std::uint64_t before = host.RemoveLockAcquires();
        ArriveStandard(true, *build.config);
        EXPECT_EQ(host.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(host.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
        ExpectWorking();
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
        EXPECT_EQ(host.RemoveLockAcquires() > before, build.locks);
    }
}

// A device already in D3 stays there through a sleep: nothing to change,
// and no transition state stays behind.
TEST_F(Power, SleepThatChangesNothingLeavesNoTransition)
{
    ArriveStandard(false);
    host.Run(
        [&] { RequestDevicePower(fdo, PowerDeviceD3, NewPowerContext(fdo, nullptr, nullptr)); });
    WaitUntil([&] { return extension->DevicePowerState == PowerDeviceD3; });
    EXPECT_EQ(host.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(extension->PowerTransitionState, static_cast<ULONG>(PowerStateNotPowered));
    EXPECT_EQ(host.SendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(host.SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(host.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    ExpectWorking();
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
}

// A device set-power that the bus fails changes no recorded state: the
// device stays in D0 as the power manager is told again.
TEST_F(Power, FailedDevicePowerDownLeavesD0)
{
    ArriveStandard(false);
    host.FailDeviceSetPower(true);
    EXPECT_EQ(host.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(extension->DevicePowerState, static_cast<ULONG>(PowerDeviceD0));
    EXPECT_EQ(host.ReportedPowerState(fdo), PowerDeviceD0);
    EXPECT_EQ(extension->PowerTransitionState, static_cast<ULONG>(PowerStatePowered));
    host.FailDeviceSetPower(false);
    EXPECT_EQ(host.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    ExpectWorking();
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
}

struct WaitWakeOutcome {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

void NoteWaitWake(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto* outcome = static_cast<WaitWakeOutcome*>(context);
    outcome->status = status->Status;
    KeSetEvent(&outcome->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(Power, WithoutRemoteWakeupNoWaitWakeGoesDown)
{
    ArriveStandard(false);
    EXPECT_FALSE(host.WakePending(pdo));
    EXPECT_EQ(host.Run([&] { return ArmWaitWake(fdo); }), STATUS_NOT_IMPLEMENTED);
    WaitWakeOutcome incoming;
    host.Run([&] {
        KeInitializeEvent(&incoming.done, NotificationEvent, FALSE);
        POWER_STATE wake;
        wake.SystemState = PowerSystemSleeping1;
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, wake, NoteWaitWake, &incoming, nullptr),
                  STATUS_PENDING);
        KeWaitForSingleObject(&incoming.done, Executive, KernelMode, FALSE, nullptr);
    });
    EXPECT_EQ(incoming.status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(host.WakePending(pdo));
    EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
}

// The I/O manager's cancel on a handle reaches that handle's requests only:
// the wait-wake the driver keeps at the bus stays armed, and the host's look
// for the handle's requests touches none the bus holds.
TEST_F(Power, CancelOnAHandleLeavesTheWaitWakeArmed)
{
    for (const bool wake : {false, true}) {
        SCOPED_TRACE(wake ? "remote wake-up" : "no remote wake-up");
        ArriveStandard(wake);
        const kernelhost::OpenFile opened = host.Open(pdo, L"");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        EXPECT_EQ(host.CancelRequests(opened.file), 0u);
        // Two at once, as CancelIo on two threads.
        std::atomic<std::size_t> cancelled{0};
        host.Run([&] {
            for (int thread = 0; thread < 2; ++thread) {
                host.Start([&] { cancelled += host.CancelRequests(opened.file); });
            }
        });
        host.JoinStarted();
        EXPECT_EQ(cancelled, 0u);
        EXPECT_EQ(host.WakePending(pdo), wake);
        EXPECT_EQ(host.Close(opened.file), STATUS_SUCCESS);
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    }
}

// However the wake and the cancel meet, the request is finished once and no
// freed request is touched (the host reports a cancel of a freed one).
TEST_F(Power, WakeAndCancelMeetSafely)
{
    enum class Meeting { WakeFirst, CancelFirst, WakeAsCancelBegins };
    for (Meeting meeting :
         {Meeting::WakeFirst, Meeting::CancelFirst, Meeting::WakeAsCancelBegins}) {
        SCOPED_TRACE(static_cast<int>(meeting));
        ArriveStandard(true);
        switch (meeting) {
        case Meeting::WakeFirst:
            host.Wake(pdo);
            WaitUntil([&] { return extension->WaitWakeArmed == 0; });
            EXPECT_EQ(host.Run([&] { return CancelWaitWake(fdo); }), STATUS_UNSUCCESSFUL);
            break;
        case Meeting::CancelFirst:
            EXPECT_EQ(host.Run([&] { return CancelWaitWake(fdo); }), STATUS_SUCCESS);
            break;
        case Meeting::WakeAsCancelBegins:
            host.WakeAsCancelled();
            EXPECT_EQ(host.Run([&] { return CancelWaitWake(fdo); }), STATUS_SUCCESS);
            break;
        }
        // The wait-wake's last step signals the event removal waits for; the
        // rest of its end comes before it.
        WaitUntil([&] { return KeReadStateEvent(&extension->WaitWakeEnded) == 1; });
        EXPECT_EQ(extension->WaitWakeArmed, 0);
        EXPECT_FALSE(host.WakePending(pdo));
        EXPECT_EQ(host.RemoveOrderly(pdo), STATUS_SUCCESS);
    }
}

} // namespace
