// Tarnwick.dll as registered in the prefix, on the simulated USB pods that
// the simulation library beside it serves: the port list as pods come and
// go, opening both pod kinds by name, the failures of an open, and a second
// process (cscript) meeting the port of a pod this process holds.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PodInterfaceGuids.h"
#include "PodLinkErrors.h"
#include "RunProgram.h"
#include "SimulatedPodTest.h"
#include "Tarnwick.h"
#include "TarnwickTestSupport.h"
#include "UsbSimControl.h"
#include "bitstreams/SimBitstreams.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/Variant.h"

namespace {

using namespace tarnwick_test;
using winsupport::Bstr;
using winsupport::ComPtr;
using Names = std::vector<std::string>;

const Names kLptPorts{"LPT1", "LPT2", "LPT3"};
const Names kAllPorts{"LPT1", "LPT2", "LPT3", "USB/AB12", "USB/X1"};

Bytes GuidBytes(const GUID& guid)
{
    Bytes bytes(sizeof guid);
    std::memcpy(bytes.data(), &guid, sizeof guid);
    return bytes;
}

class TarnwickOnUsbPods : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        object_ = CreateIceHighWay();
        ASSERT_TRUE(object_);
    }
    void TearDown() override
    {
        object_.Reset();
        for (const std::string& violation : usbsim::SimulationViolations()) {
            ADD_FAILURE() << violation;
        }
        ::CoUninitialize();
    }

    Names PortList()
    {
        HRESULT hr = E_FAIL;
        Names names = Ports(object_.Get(), hr);
        EXPECT_EQ(hr, S_OK);
        return names;
    }

    HRESULT Open(const std::string& port, const std::string& folder = simtest::ProgramFolder())
    {
        Bstr name(port);
        Bstr install(folder);
        return object_->SetIceInterface(name.Get(), install.Get());
    }

    // Plugs and unplugs pods and waits until the simulation shows it.
    void Plug(const std::string& pods)
    {
        setting_.SetPods(pods);
        usbsim::SettleSimulation();
    }

    simtest::BitstreamKeyScope key_{std::string(zelmsim::kTestBitstreamKey)};
    usbsim::UsbPodsScope setting_{"F105:AB12,F107:X1"};
    ComPtr<IIceHighWay> object_;
};

TEST_F(TarnwickOnUsbPods, PortListFollowsThePodsPresent)
{
    EXPECT_EQ(PortList(), kAllPorts);
    Plug("F107:X1");
    EXPECT_EQ(PortList(), (Names{"LPT1", "LPT2", "LPT3", "USB/X1"}));
    Plug("F105:AB12,F107:X1");
    EXPECT_EQ(PortList(), kAllPorts);

    setting_.SetPods("");
    EXPECT_EQ(PortList(), kLptPorts);
    EXPECT_EQ(Open("USB/AB12"), ICE_E_BADPORT);
}

// Names are taken in any case; each pod kind loads its own bitstream (and
// the Vorn pod its firmware first) and reports its interface GUID.
TEST_F(TarnwickOnUsbPods, BothPodKindsOpenByName)
{
    const struct {
        const char* port;
        GUID guid;
    } kPods[] = {{"usb/ab12", kOlderPodInterfaceGuid}, {"USB/X1", kVornPodInterfaceGuid}};
    for (const auto& pod : kPods) {
        SCOPED_TRACE(pod.port);
        ASSERT_EQ(Open(pod.port), S_OK);
        EXPECT_EQ(object_->IsLinkOpen(), S_OK);
        EXPECT_EQ(object_->TransportIntegrity(), S_OK);
        EXPECT_EQ(object_->IsIceAlive(), S_OK);
        long programmed = 0;
        EXPECT_EQ(object_->IsFPGAProgrammed(&programmed), S_OK);
        EXPECT_EQ(programmed, 1);
        winsupport::Variant guid;
        EXPECT_EQ(object_->GetGuid(guid.Get()), S_OK);
        Bytes bytes;
        EXPECT_TRUE(ReadBytes(guid.Get(), bytes));
        EXPECT_EQ(bytes, GuidBytes(pod.guid));
        EXPECT_EQ(object_->CloseIceInterface(), S_OK);
    }
}

TEST_F(TarnwickOnUsbPods, FailedOpensLeaveThePortFree)
{
    EXPECT_EQ(Open("USB/ZZ99"), ICE_E_BADPORT);
    simtest::TempFolder empty; // no bitstream in it
    EXPECT_EQ(Open("USB/AB12", empty.Path()), ICE_E_NOTOPEN);
    EXPECT_EQ(object_->IsLinkOpen(), E_FAIL);

    // Another object, as another client would, takes the port at once.
    ComPtr<IIceHighWay> other = CreateIceHighWay();
    ASSERT_TRUE(other);
    Bstr name(std::string("USB/AB12"));
    Bstr folder(simtest::ProgramFolder());
    EXPECT_EQ(other->SetIceInterface(name.Get(), folder.Get()), S_OK);
}

// A pod belongs to the process that holds its link: a script in another
// process is refused before it reaches the pod, and gets it once released.
TEST_F(TarnwickOnUsbPods, SecondProcessMeetsTheHeldPort)
{
    ASSERT_EQ(Open("USB/AB12"), S_OK);
    simtest::TempFolder folder;
    const std::string script = folder.Path() + "\\open-ab12.vbs";
    std::ofstream(script) << "On Error Resume Next\n"
                          << "Set link = CreateObject(\"Tarnwick.IceHighWay\")\n"
                          << "link.SetIceInterface \"USB/AB12\", \"" << simtest::ProgramFolder()
                          << "\"\n"
                          << "code = Err.Number\n"
                          << "Set link = Nothing\n"
                          << "WScript.Quit code\n";
    const std::string command = "cscript.exe //nologo \"" + script + "\"";
    EXPECT_EQ(static_cast<HRESULT>(simtest::RunProgram(command, 60000)), ICE_E_PORTBUSY);
    EXPECT_EQ(object_->IsLinkOpen(), S_OK) << "the holder's link is untouched";
    EXPECT_EQ(object_->TransportIntegrity(), S_OK);

    EXPECT_EQ(object_->CloseIceInterface(), S_OK);
    EXPECT_EQ(simtest::RunProgram(command, 60000), 0u);
}

} // namespace
