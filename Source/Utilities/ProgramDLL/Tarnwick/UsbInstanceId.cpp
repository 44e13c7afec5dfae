// Splitting and classifying USB device instance ids.
#include "UsbInstanceId.h"

namespace {

bool Contains(const std::string& text, const char* what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

// Adjacent separators never yield an empty part between them: with '\\' as separator, "A\\\\B\\"
// gives "A", "B" and a final "".
std::vector<std::string> SplitText(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    const size_t length = text.size();
    size_t at = 0;
    while (length > 0) {
        while (at < length && text[at] == separator) {
            ++at;
        }
        if (at == length) {
            if (text.back() == separator) {
                parts.emplace_back();
            }
            break;
        }
        size_t end = text.find(separator, at);
        if (end == std::string::npos) {
            end = length;
        }
        std::string part = text.substr(at, end - at);
        // Only one line feed goes, and a part that was nothing else is still kept as an empty one,
        // so later parts hold their positions.
        if (!part.empty() && part.back() == '\n') {
            part.pop_back();
        }
        parts.push_back(std::move(part));
        at = end;
        if (at == length) {
            break;
        }
    }
    return parts;
}

// "USB\VID_xxxx&PID_F105\ab12" gives OlderPod with serial "AB12"; an id with missing parts leaves
// the serial empty.
UsbPodInstance ClassifyUsbInstanceId(const std::string& instanceId)
{
    const std::vector<std::string> parts = SplitText(instanceId, '\\');
    const std::string ids = ToUpperAscii(parts.size() > 1 ? parts[1] : std::string());
    UsbPodInstance pod;
    pod.serial = ToUpperAscii(parts.size() > 2 ? parts[2] : std::string());
    // Tested first and over the whole id, so it outranks the codes below, which are sought only in
    // the second part, where a serial cannot match them.
    if (Contains(ToUpperAscii(instanceId), "PID_8613")) {
        pod.state = UsbPodState::Ignored;
    } else if (Contains(ids, "F104")) {
        pod.state = UsbPodState::Booting;
    } else if (Contains(ids, "F105")) {
        pod.state = UsbPodState::OlderPod;
    } else if (Contains(ids, "F107")) {
        pod.state = UsbPodState::VornPod;
    }
    return pod;
}

std::string UsbPortName(const UsbPodInstance& pod)
{
    return "USB/" + pod.serial;
}
