// Splitting device instance ids and telling the pods apart by them.
#include <windows.h>

#include <gtest/gtest.h>

#include "UsbInstanceId.h"

namespace {

using Parts = std::vector<std::string>;

TEST(SplitText, FollowsTheSeparatorRules)
{
    const struct {
        std::string text;
        Parts parts;
    } cases[] = {
        {"USB\\VID_A7C3&PID_F105\\X1", {"USB", "VID_A7C3&PID_F105", "X1"}},
        {"a\\\\b\\", {"a", "b", ""}}, // a run counts once; a trailing one gives ""
        {"", {}},
        {"\\\\a", {"a"}},                 // a leading run is skipped
        {"one\n\\two\n", {"one", "two"}}, // parts lose a trailing line feed
        {"plain", {"plain"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitText(c.text, '\\'), c.parts) << "text: " << c.text;
    }
}

TEST(ClassifyUsbInstanceId, TellsThePodsApartByProductId)
{
    const struct {
        std::string id;
        UsbPodState state;
        std::string port;
    } cases[] = {
        {"USB\\VID_A7C3&PID_F105\\ab12", UsbPodState::OlderPod, "USB/AB12"},
        {"USB\\VID_A7C3&PID_F107\\Vn9", UsbPodState::VornPod, "USB/VN9"},
        {"USB\\VID_A7C3&PID_F104\\5&1A2B&0&1", UsbPodState::Booting, "USB/5&1A2B&0&1"},
        {"usb\\vid_a7c3&pid_f105\\x1", UsbPodState::OlderPod, "USB/X1"},
        {"USB\\VID_04B4&PID_8613\\F105", UsbPodState::Ignored, "USB/F105"},
        {"USB\\VID_A7C3&PID_F106\\X1", UsbPodState::Other, "USB/X1"},
        {"USB\\VID_A7C3&PID_F105", UsbPodState::OlderPod, "USB/"},
        {"HID\\F105\\X1", UsbPodState::OlderPod, "USB/X1"}, // only the vendor and product ids count
        {"F105\\VID_1\\X1", UsbPodState::Other, "USB/X1"},
    };
    for (const auto& c : cases) {
        const UsbPodInstance pod = ClassifyUsbInstanceId(c.id);
        EXPECT_EQ(pod.state, c.state) << c.id;
        EXPECT_EQ(UsbPortName(pod), c.port) << c.id;
    }
}

} // namespace
