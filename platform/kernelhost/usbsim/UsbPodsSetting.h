// The simulated USB pods' part of the simulation setting: the value USB_PODS
// names the pods present ("F105:AB12,F107:X1": kind and serial each), and
// DWORD knobs beside it shape all of them; the chip's knobs of the
// parallel-port pods apply to them too, and the pod model's but for the
// handshake knobs, which only the parallel-port front end reads. A follower keeps a
// simulation in step with the setting, whichever process changes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimulatedDeviceAccess.h"
#include "UsbPodsKnobs.h"
#include "portkit/Simulation.h"
#include "winsupport/UniqueHandle.h"

namespace usbsim {

using PodList = std::vector<std::pair<PodKind, std::string>>;

// The pods a USB_PODS text names; entries that are no "KIND:SERIAL" with a
// known kind and a serial of 1 to 8 letters and digits are left out.
PodList ParseUsbPods(const std::string& text);

struct UsbPodsSetting {
    PodList pods;
    zelmsim::usb::UsbPodFaults usb;
    zelmsim::PodFaults pod;
    portkit::ChipSettings chip;
    std::optional<std::uint8_t> failPipeStart;
    std::string stateFile;
    std::string logFile;

    bool operator==(const UsbPodsSetting&) const = default;
};

// The setting as the registry holds it now; no pods when it is off.
UsbPodsSetting ReadUsbPodsSetting();

// Applies the setting to a simulation now and whenever it changes, on a
// thread of its own that the registry wakes on each change.
class SettingFollower {
public:
    explicit SettingFollower(SimulatedDeviceAccess& simulation);
    ~SettingFollower();
    SettingFollower(const SettingFollower&) = delete;
    SettingFollower& operator=(const SettingFollower&) = delete;

    // Takes the setting as it stands and waits until the pods it names
    // have arrived or left (booted pods back again).
    void Apply();
    // Takes the setting as it stands when it differs from what was taken:
    // knobs and chips at once, pods plugged or unplugged arriving and
    // leaving on their own time (no wait, unlike Apply).
    void CatchUp();

private:
    void Watch();
    void ApplyLocked(const UsbPodsSetting& setting);
    void UseLogFile(const std::string& path);

    SimulatedDeviceAccess& simulation_;
    std::mutex mutex_;
    std::optional<UsbPodsSetting> applied_;
    // The chip of each pod and what it was made from.
    struct ChipRecord {
        zelmsim::TargetChip* chip = nullptr;
        std::string preset;
        std::uint32_t resetSerial = 0;
    };
    std::map<std::string, ChipRecord> chips_;
    std::shared_ptr<std::string> stateFile_ = std::make_shared<std::string>();
    std::string logFile_;
    winsupport::UniqueKernelHandle stop_;
    winsupport::UniqueKernelHandle changed_;
    std::thread watcher_;
};

} // namespace usbsim
