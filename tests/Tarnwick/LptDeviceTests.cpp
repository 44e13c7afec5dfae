// The pod device below the transport: transfers without a usable kit device,
// the byte routine, reopening, and a kit setting that cannot be taken.
#include "LptPodDevice.h"
#include "LptTestSupport.h"
#include "PodLinkErrors.h"

namespace {

using namespace lpttest;
using simtest::EventsOf;
using simtest::ThreadCount;

class LptDeviceTest : public simtest::SimulatedPodTest {};

TEST_F(LptDeviceTest, WithoutAKitDeviceTransfersAreNotOpen)
{
    CLptPodDevice device;
    std::uint8_t byte = 0x77;
    const std::uint8_t block[] = {1, 2, 3, 4};
    EXPECT_EQ(device.WriteBlock(block), ICE_E_NOTOPEN);
    EXPECT_EQ(device.WriteByte(1), ICE_E_NOTOPEN);
    EXPECT_EQ(device.ReadByte(byte), ICE_E_NOTOPEN);
    const Bytes bitstream = Prepared();
    EXPECT_FALSE(device.LoadFpga(bitstream.data(), static_cast<std::uint32_t>(bitstream.size())));
    EXPECT_FALSE(device.TestInterruptFlag());
    EXPECT_FALSE(device.Open(3)) << "there are three parallel ports";
}

TEST_F(LptDeviceTest, ADeviceWhoseOpenFailedTwiceFailsItsTransfers)
{
    auto settings = settings_;
    settings.kit.openFailures = 2;
    SetKnobs(settings);
    const std::size_t threads = ThreadCount();
    CLptPodDevice device;
    EXPECT_FALSE(device.Open(0));
    EXPECT_EQ(ThreadCount(), threads) << "no polling thread for a port that did not open";
    std::uint8_t byte = 0x77;
    const std::uint8_t block[] = {1, 2, 3, 4};
    EXPECT_EQ(device.WriteBlock(block), ICE_E_WRITEFAILED);
    EXPECT_EQ(device.ReadByte(byte), ICE_E_READFAILED);
    EXPECT_EQ(byte, 0);
}

TEST_F(LptDeviceTest, TheByteRoutineSendsOneHandshakeByte)
{
    CLptPodDevice device;
    ASSERT_TRUE(device.Open(0));
    const Bytes bitstream = Prepared();
    ASSERT_TRUE(device.LoadFpga(bitstream.data(), static_cast<std::uint32_t>(bitstream.size())));
    portkit::ClearSimulationLog();
    for (const std::uint8_t byte : {0x01, 0x02, 0x34, 0xAB}) {
        EXPECT_EQ(device.WriteByte(byte), S_OK);
    }
    const auto log = portkit::SimulationLog();
    EXPECT_EQ(simtest::Records(log),
              std::vector<std::string>{simtest::WriteRecordText(0x01, 0x0234, 0xAB)});
    EXPECT_EQ(RoutineCalls(log), (std::vector<RoutineCall>{{2, 1}, {2, 1}, {2, 1}, {2, 1}}));
    ExpectControlAtRest(log);
}

TEST_F(LptDeviceTest, ReopeningEndsTheOldPollingThreadBeforeTheOldDeviceGoes)
{
    const std::size_t threads = ThreadCount();
    {
        CLptPodDevice device;
        ASSERT_TRUE(device.Open(0));
        ASSERT_TRUE(device.Open(0));
        EXPECT_EQ(simtest::ThreadCountSettled(threads + 1), threads + 1);
        const auto opened = EventsOf(portkit::SimulationLog(),
                                     {PodEventKind::KitDeviceOpened, PodEventKind::KitDeviceFreed});
        ASSERT_EQ(opened.size(), 3u);
        EXPECT_EQ(opened[1].kind, PodEventKind::KitDeviceFreed) << "the first device went first";
    }
    EXPECT_EQ(simtest::ThreadCountSettled(threads), threads);
    EXPECT_EQ(simtest::Violations(portkit::SimulationLog()), std::vector<std::string>{});
}

TEST_F(LptDeviceTest, ADeviceThatDoesNotStartIsNotOpen)
{
    auto settings = settings_;
    settings.kit.startFails = true;
    SetKnobs(settings);
    const std::size_t threads = ThreadCount();
    {
        CLptPodDevice device;
        EXPECT_FALSE(device.Open(0));
        EXPECT_FALSE(device.IsOpen());
        const std::uint8_t block[] = {0, 1, 0x22, 0};
        EXPECT_EQ(device.WriteBlock(block), ICE_E_WRITEFAILED);
    }
    EXPECT_EQ(simtest::ThreadCountSettled(threads), threads);
}

// The kit's register calls promise not to throw, and the device's polling
// thread makes them every 2 ms: a changed setting that cannot be taken leaves
// the pod its last good knobs, transfers go on, and the next good setting is
// taken.
TEST_F(LptDeviceTest, ASettingThatCannotBeTakenKeepsTheLastGoodOneAndTheProcessAlive)
{
    CLptPodDevice device;
    ASSERT_TRUE(device.Open(0));
    const Bytes bitstream = Prepared();
    ASSERT_TRUE(device.LoadFpga(bitstream.data(), static_cast<std::uint32_t>(bitstream.size())));
    auto settings = settings_;
    settings.pod.interruptLow = true;
    SetKnobs(settings);
    const auto lineSeenLow = [&] {
        device.ClearInterruptFlag();
        ::Sleep(30); // the polling thread reads the line every 2 ms
        return device.TestInterruptFlag();
    };
    ASSERT_TRUE(lineSeenLow());

    // Written without taking it at once: the polling thread looks first.
    settings.pod.interruptLow = false;
    settings.kit.settingFails = true;
    ASSERT_TRUE(portkit::WriteSimulationSettings(settings));
    EXPECT_TRUE(lineSeenLow()) << "the last good knobs stay";
    EXPECT_EQ(device.WriteByte(0x01), S_OK);

    settings.kit.settingFails = false;
    ASSERT_TRUE(portkit::WriteSimulationSettings(settings));
    // The polling thread may latch the line once more before it looks at the
    // setting again: the first look only clears that.
    lineSeenLow();
    EXPECT_FALSE(lineSeenLow()) << "the next good setting is taken";
    EXPECT_EQ(simtest::Violations(portkit::SimulationLog()), std::vector<std::string>{});
}

} // namespace
