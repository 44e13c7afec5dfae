// The pod link's USB side on the simulated pods: the device-access table the
// simulation setting selects (ZelmUsbSim.dll beside this test, the real
// driver's host build on the kernel host) under the pod link's own core.
#include <gtest/gtest.h>

#include "PodInterfaceGuids.h"
#include "UsbSimControl.h"
#include "usb/UsbCore.h"

namespace {

class SimulatedPods : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const std::string& violation : usbsim::SimulationViolations()) {
            ADD_FAILURE() << violation;
        }
    }

    usbsim::UsbPodsScope setting{"F105:AB12,F107:X1"};
};

// With the setting off the pod link sees no simulated pod, and no simulation
// is loaded (first in this program, before anything loads it).
TEST_F(SimulatedPods, NoPodWithTheSettingOff)
{
    setting.SetPods("");
    CUSBCore core;
    EXPECT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), E_FAIL);
    EXPECT_EQ(::GetModuleHandleA("ZelmUsbSim.dll"), nullptr);
}

TEST_F(SimulatedPods, OlderPodOpensAndExchangesRecords)
{
    setting.SetKnob(usbsim::kKnobLogicVersion, 0x21);
    usbsim::SettleSimulation();
    CUSBCore core;
    ASSERT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
    EXPECT_EQ(core.SerialNumber(), "AB12");
    EXPECT_EQ(core.Device()->VendorId(), 0xA7C3);
    EXPECT_EQ(core.Device()->ProductId(), 0xF105);
    EXPECT_NE(core.DriverVersion(), 0u);
    for (const std::uint8_t number : {2, 4, 6}) {
        EXPECT_NE(core.NumberedEndpoint(number), nullptr) << int{number};
    }
    EXPECT_EQ(core.NumberedEndpoint(8), nullptr);

    ByteVector write{0x00, 0x01, 0x22, 0x5C};
    ASSERT_EQ(core.RunCommand(write), S_OK);
    ByteVector read{0x00, 0x01, 0x22, 0x00};
    std::uint32_t length = 4;
    ASSERT_TRUE(core.Read(read, length));
    EXPECT_EQ(read, (ByteVector{0x40, 0x01, 0x22, 0x5C}));

    const CPodStatus::Bytes status = core.ReadPodStatus();
    EXPECT_EQ(status[PodStatusByte::LogicVersion], 0x21);
    core.Close();
}

TEST_F(SimulatedPods, VornPodOpensWithItsBlockEndpoint)
{
    usbsim::SettleSimulation();
    CVornUSBCore core;
    ASSERT_EQ(core.Open(0, kVornPodInterfaceGuid, "", ""), S_OK);
    EXPECT_EQ(core.SerialNumber(), "X1");
    EXPECT_EQ(core.Device()->ProductId(), 0xF107);
    EXPECT_NE(core.NumberedEndpoint(8), nullptr);
    core.Close();
}

} // namespace
