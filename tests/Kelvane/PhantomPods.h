// Phantom pods in the prefix's device tree: USB devices with the pods'
// hardware ids and the driver-key values an earlier installation would have
// left, made and removed through SetupAPI as the installer sees them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace kelvane_test {

inline constexpr const char* kF104 = "USB\\VID_A7C3&PID_F104";
inline constexpr const char* kF105 = "USB\\VID_A7C3&PID_F105";
inline constexpr const char* kF106 = "USB\\VID_A7C3&PID_F106";
inline constexpr const char* kF107 = "USB\\VID_A7C3&PID_F107";

inline constexpr const char* kOlderPodGuid = "{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";
inline constexpr const char* kVornPodGuid = "{9C2E5A14-B7D4-4F63-A1E8-5D07C3B94F2A}";

struct PhantomPod {
    const char* hardwareId = kF105;
    std::string serial;
    // Without a driver key the values below are not written.
    bool driverKey = true;
    std::optional<std::string> infSection;
    std::optional<std::string> matchingDeviceId;
    std::optional<std::string> infPath;
    std::optional<DWORD> configFlags;
    // The three values stored without their terminators.
    bool unterminated = false;
    // A co-installer for the driver key's "CoInstallers32" ("<dll>,<entry>").
    std::optional<std::string> coInstaller;
};

// What the tests compare of a device.
struct PodState {
    bool inTree = false;
    std::map<std::string, std::string> driverKeyValues;
    std::optional<DWORD> configFlags;
    std::optional<std::string> driverGuid;

    bool operator==(const PodState&) const = default;
};

// Makes pods and removes every device of the pods' ids when it ends (and
// when it starts, in case an earlier run was cut short). The USB setup
// class key, made with the first device, goes again when the pods made it.
class PhantomPods {
public:
    PhantomPods();
    ~PhantomPods();
    PhantomPods(const PhantomPods&) = delete;
    PhantomPods& operator=(const PhantomPods&) = delete;

    // The new pod's device instance id.
    std::string Add(const PhantomPod& pod);
    const std::vector<std::string>& InstanceIds() const noexcept { return instanceIds_; }
    static PodState State(const std::string& instanceId);
    std::map<std::string, PodState> Snapshot() const;
    // Instance ids of every device in the USB setup class.
    static std::vector<std::string> UsbClassDevices();
    // The device's driver key below the class keys ("<class GUID>\<number>"),
    // or nothing when it has none.
    static std::optional<std::string> DriverKeyName(const std::string& instanceId);
    // Whether the class keys hold a driver key of that name.
    static bool DriverKeyExists(const std::string& name);

    // Removes one device, a pod or not, from the tree.
    static void Remove(const std::string& instanceId);

private:
    static void RemoveAllPods();

    bool classKeyExisted_;
    std::vector<std::string> instanceIds_;
};

// Sets the devices of the USB setup class other than the pods aside, into a
// class of the tests' own, so that a test sees only its own pods there; puts
// them back when it ends (and when it starts, in case an earlier run was cut
// short). Make it after the pods' scope.
class UsbClassAsideScope {
public:
    UsbClassAsideScope();
    ~UsbClassAsideScope();
    UsbClassAsideScope(const UsbClassAsideScope&) = delete;
    UsbClassAsideScope& operator=(const UsbClassAsideScope&) = delete;

    // The instance ids set aside.
    const std::vector<std::string>& SetAside() const noexcept { return setAside_; }

private:
    static void PutBack();

    std::vector<std::string> setAside_;
};

} // namespace kelvane_test
