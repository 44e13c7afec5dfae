// The pod link's USB side on the simulated pods: the device-access table the
// simulation setting selects (ZelmUsbSim.dll beside this test, the real
// driver's host build on the kernel host) under the pod link's own core and
// its USB links.
#include <gtest/gtest.h>

#include "PodAddressMap.h"
#include "PodInterfaceGuids.h"
#include "SimulatedPodTest.h"
#include "UsbNotifyThread.h"
#include "UsbSimControl.h"
#include "ZelmException.h"
#include "bitstreams/SimBitstreams.h"
#include "usb/UsbCore.h"
#include "usb/UsbTransport.h"
#include "usb/UsbTransportFactory.h"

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

// The USB links as the pod link opens them: each pod's FPGA loaded from the
// shipped test bitstreams, the Vorn pod's firmware downloaded through the
// driver, and the older pod's link closed when it leaves the bus.
TEST_F(SimulatedPods, LinksOpenOnBothPodsAndCloseOnRemoval)
{
    simtest::BitstreamKeyScope key{std::string(zelmsim::kTestBitstreamKey)};
    usbsim::SettleSimulation(); // the pods the last test's setting let go are back
    auto thread = std::make_shared<CUsbNotifyThread>(nullptr, UsbNotifyEnvironment::System());
    ASSERT_TRUE(thread->Start());
    std::unique_ptr<CIceTransport> older;
    std::unique_ptr<CIceTransport> vorn;
    const std::string folder = simtest::ProgramFolder();
    ASSERT_EQ(CUsbTransportFactory().Create("USB/AB12", older, thread, folder), S_OK);
    ASSERT_EQ(CUsbTransportFactory().Create("USB/X1", vorn, thread, folder), S_OK);
    for (CIceTransport* link : {older.get(), vorn.get()}) {
        EXPECT_TRUE(link->IsLinkOpen());
        EXPECT_TRUE(link->IsFPGAProgrammed());
        EXPECT_EQ(link->TransportIntegrity(), S_OK);
    }

    setting.SetPods("F107:X1");
    usbsim::SettleSimulation();
    for (int i = 0; i < 500 && older->IsLinkOpen(); ++i) {
        ::Sleep(10);
    }
    EXPECT_FALSE(older->IsLinkOpen()) << "closed by the removal notice";
    EXPECT_TRUE(vorn->IsLinkOpen());
    older.reset();
    vorn.reset();
    EXPECT_TRUE(thread->Stop(2000));
}

// A pod that went silent or stalled fails its link with a clear code; once
// the fault is gone the same port opens and works again in this process,
// and a link that stayed open works on.
TEST_F(SimulatedPods, PortWorksAgainOnceAFaultClears)
{
    simtest::BitstreamKeyScope key{std::string(zelmsim::kTestBitstreamKey)};
    usbsim::SettleSimulation(); // both pods on the bus
    auto thread = std::make_shared<CUsbNotifyThread>(nullptr, UsbNotifyEnvironment::System());
    ASSERT_TRUE(thread->Start());
    const std::string folder = simtest::ProgramFolder();
    const struct {
        const char* name;
        const char* knob;
        DWORD value;
    } faults[] = {
        {"silent", usbsim::kKnobSilent, 1},
        {"0x86 stalls", usbsim::kKnobStallEndpoint, 0x86},
        {"0x02 stalls", usbsim::kKnobStallEndpoint, 0x02},
        {"0x81 stalls", usbsim::kKnobStallEndpoint, 0x81},
    };
    for (const char* port : {"USB/AB12", "USB/X1"}) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(port) + ", " + fault.name);
            std::unique_ptr<CIceTransport> link;
            ASSERT_EQ(CUsbTransportFactory().Create(port, link, thread, folder), S_OK);
            link->SetTimeout(300);
            link->Disable_Cache();
            setting.SetKnob(fault.knob, fault.value);
            usbsim::SettleSimulation();
            bool failed = false;
            try {
                ByteVector range(16);
                link->ReadRange(PodSpace::Memory1, 0x0100, range);
                link->Write(PodSpace::Registers, 0x122, 0x5A);
                failed = link->Read(PodSpace::Registers, 0x122) != 0x5A;
                link->TestInterruptFlag(); // the status read
            } catch (const CZelmException&) {
                failed = true;
            } catch (const CUSBCoreException&) {
                failed = true;
            }
            EXPECT_TRUE(failed) << "the fault fails the link";
            setting.ClearKnob(fault.knob);
            usbsim::SettleSimulation();
            if (link->IsLinkOpen()) {
                EXPECT_EQ(link->TransportIntegrity(), S_OK) << "the open link works on";
            }
            link.reset();
            ASSERT_EQ(CUsbTransportFactory().Create(port, link, thread, folder), S_OK)
                << "the port opens again";
            for (int round = 0; round < 3; ++round) {
                EXPECT_EQ(link->TransportIntegrity(), S_OK);
                ByteVector data{0x12, 0x34, static_cast<std::uint8_t>(round)};
                link->WriteRange(PodSpace::Memory1, 0x0200, data);
                ByteVector back(3);
                link->ReadRange(PodSpace::Memory1, 0x0200, back);
                EXPECT_EQ(back, data);
            }
        }
    }
    EXPECT_TRUE(thread->Stop(2000));
}

} // namespace
