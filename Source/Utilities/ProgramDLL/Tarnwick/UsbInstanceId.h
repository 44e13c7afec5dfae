// Reading a USB pod's device instance id ("USB\VID_xxxx&PID_xxxx\serial"):
// which kind of pod it is and the port name it is listed under.
#pragma once

#include <string>
#include <vector>

#include "AsciiText.h"

// Splits text at a separator: runs of the separator count as one, a part
// loses a trailing line feed, separators at the end give one final empty
// part, and empty text gives no parts.
std::vector<std::string> SplitText(const std::string& text, char separator);

enum class UsbPodState {
    Other,    // not a pod of ours
    Ignored,  // the bare USB controller of a pod (PID_8613)
    Booting,  // a pod still waiting for its firmware (F104)
    OlderPod, // the older USB pod running its firmware (F105)
    VornPod,  // the Vorn pod (F107)
};

struct UsbPodInstance {
    UsbPodState state = UsbPodState::Other;
    std::string serial; // upper case
};

UsbPodInstance ClassifyUsbInstanceId(const std::string& instanceId);

// "USB/" followed by the serial number.
std::string UsbPortName(const UsbPodInstance& pod);
