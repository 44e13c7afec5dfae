// The simulation setting names USB pods, but no simulation library is beside
// the pod link (this program's folder has none): the port list says so in
// place of the pods, and what it says opens nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "PodLinkErrors.h"
#include "PortFactories.h"
#include "UsbNotifyThread.h"
#include "UsbPodsSettingScope.h"

namespace {

std::vector<std::string> ListedPorts(CUsbNotifyThread& thread)
{
    std::vector<std::string> ports;
    winsupport::CriticalSectionLock hold(thread.Lock());
    EXPECT_EQ(ListPodPorts(thread, ports), S_OK);
    return ports;
}

bool Has(const std::vector<std::string>& ports, const std::string& name)
{
    return std::find(ports.begin(), ports.end(), name) != ports.end();
}

TEST(UsbSimulationMissing, ThePortListSaysWhyNoUsbPodIsListed)
{
    auto thread = std::make_shared<CUsbNotifyThread>(nullptr, UsbNotifyEnvironment::System());
    ASSERT_TRUE(thread->Start());
    {
        UsbPodsSettingScope off(std::nullopt);
        EXPECT_FALSE(Has(ListedPorts(*thread), kUsbSimulationMissingEntry))
            << "without the setting nothing is missing";
    }
    {
        UsbPodsSettingScope on(std::string("F105:AB12"));
        const std::vector<std::string> ports = ListedPorts(*thread);
        ASSERT_FALSE(ports.empty());
        EXPECT_EQ(ports.back(), kUsbSimulationMissingEntry);
        EXPECT_FALSE(Has(ports, "USB/AB12"));
        EXPECT_TRUE(Has(ports, "LPT1")) << "the parallel ports stay";

        OpenedLink link;
        EXPECT_EQ(OpenPodLink(kUsbSimulationMissingEntry, "", thread, link), ICE_E_BADPORT);
        EXPECT_FALSE(link.transport);
    }
    {
        // A table of its own (a test's) never reports the setting's library.
        auto own = std::make_shared<CUsbNotifyThread>(
            nullptr, UsbNotifyEnvironment::OverTable(&deviceaccess::Win32Table()));
        UsbPodsSettingScope on(std::string("F105:AB12"));
        EXPECT_FALSE(own->SimulationUnavailable());
    }
    EXPECT_TRUE(thread->Stop(2000));
}

} // namespace
