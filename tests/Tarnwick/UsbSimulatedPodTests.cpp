// The pod link's USB side on the simulated pods: the device-access table the
// simulation setting selects (ZelmUsbSim.dll beside this test, the real
// driver's host build on the kernel host) under the pod link's own core and
// its USB links.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>

#include <dbt.h>

#include "PodAddressMap.h"
#include "PodInterfaceGuids.h"
#include "SimulatedPodTest.h"
#include "UsbClientNotifications.h"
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

// A client window that records the interface paths of the arrivals it hears.
class ArrivalWindow {
public:
    ArrivalWindow()
    {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &Proc;
        windowClass.lpszClassName = "ZelmSimulatedArrivalWindow";
        ::RegisterClassA(&windowClass);
        window_.Reset(::CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, nullptr, nullptr));
        ::SetWindowLongPtrA(window_.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    HWND Get() const { return window_.Get(); }
    // Whether an arrival whose path holds `id` (upper case) was heard; the
    // thread's messages are taken meanwhile, for at most `timeoutMs`.
    bool Hears(const std::string& id, DWORD timeoutMs)
    {
        const ULONGLONG end = ::GetTickCount64() + timeoutMs;
        for (;;) {
            for (const std::string& path : arrivals_) {
                if (path.find(id) != std::string::npos) {
                    return true;
                }
            }
            if (::GetTickCount64() > end) {
                return false;
            }
            MSG message;
            while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::DispatchMessageA(&message);
            }
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        }
    }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<ArrivalWindow*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE && wParam == DBT_DEVICEARRIVAL) {
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
            if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                std::string path =
                    reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam)->dbcc_name;
                for (char& c : path) {
                    c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
                }
                self->arrivals_.push_back(path);
            }
            return TRUE;
        }
        return ::DefWindowProcA(window, message, wParam, lParam);
    }

    winsupport::UniqueWindow window_;
    std::vector<std::string> arrivals_;
};

// A program whose window registered for pod notices and whose notify thread
// started with the setting off hears of pods named later: the library is
// loaded as the setting names pods, the window registered through it and
// told of the pods it has, and the port list holds them. Second in this
// program, before anything else loads the library.
TEST_F(SimulatedPods, PodsNamedAfterTheStartWithTheSettingOffArriveAtTheWindow)
{
    setting.SetPods("");
    ASSERT_EQ(::GetModuleHandleA("ZelmUsbSim.dll"), nullptr)
        << "runs before anything in this program loads the library";
    ArrivalWindow window;
    ASSERT_NE(window.Get(), nullptr);
    std::uint32_t cookie = 0;
    ASSERT_EQ(RegisterClientDeviceNotification(window.Get(), cookie), S_OK);
    std::vector<std::string> portList;
    auto thread = std::make_shared<CUsbNotifyThread>(&portList, UsbNotifyEnvironment::System());
    ASSERT_TRUE(thread->Start());
    const auto listed = [&](const std::string& name) {
        winsupport::CriticalSectionLock hold(thread->Lock());
        return std::find(portList.begin(), portList.end(), name) != portList.end();
    };

    setting.SetPods("F105:AB12");
    EXPECT_TRUE(window.Hears("PID_F105", 20000)) << "told of the pod the library brought";
    EXPECT_TRUE(listed("USB/AB12"));

    setting.SetPods("F105:AB12,F107:X1");
    EXPECT_TRUE(window.Hears("PID_F107", 20000)) << "registered through the library now";
    usbsim::SettleSimulation();
    EXPECT_TRUE(listed("USB/X1"));

    UnregisterClientDeviceNotification(cookie);
    EXPECT_TRUE(thread->Stop(2000));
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
    // The pods the last test's end unplugged arrive again on their own time.
    usbsim::SettleSimulation();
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
