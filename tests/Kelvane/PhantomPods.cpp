// Phantom pods made through SetupAPI in the test prefix.
#include "PhantomPods.h"

#include <initguid.h>

#include <cstdio>
#include <cstring>
#include <devguid.h>
#include <setupapi.h>
#include <stdexcept>

#include "winsupport/Registry.h"
#include "winsupport/SetupApi.h"

namespace kelvane_test {

namespace {

// Leaves the last hex digit open, so it covers kF104 to kF107 and the other ids from F100 to F10F.
// Any device whose instance id starts this way is deleted by RemoveAllPods, and UsbClassAsideScope
// leaves it where it is.
constexpr const char* kPodIdPrefix = "USB\\VID_A7C3&PID_F10";
// Must name the same class as GUID_DEVCLASS_USB, with which the pods are created; the destructor
// deletes this key if it was not there before.
constexpr const char* kUsbClassKey =
    "System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kUsbClassGuid = "{36FC9E60-C465-11CF-8056-444553540000}";
// The class the tests set other devices aside in; nothing else uses it.
constexpr const char* kAsideClassGuid = "{7A3C0E91-52D4-4B8E-9F16-0C2B5D8E4A73}";
// The same GUID as kAsideClassGuid in binary form. The text is written to the registry and this
// one is used to search, so both must change together, or PutBack would not find the devices set
// aside.
constexpr GUID kAsideClass = {
    0x7A3C0E91, 0x52D4, 0x4B8E, {0x9F, 0x16, 0x0C, 0x2B, 0x5D, 0x8E, 0x4A, 0x73}};

// The device's class, as the tree's enumeration reads it.
bool SetClassOf(const std::string& instanceId, const char* classGuid)
{
    // Writes directly to the device's Enum key. A key that cannot be opened gives false, and the
    // value is then not tried.
    const auto key = winsupport::OpenRegKey(
        HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Enum\\" + instanceId, KEY_SET_VALUE);
    return key && winsupport::WriteRegString(key.Get(), "ClassGUID", classGuid);
}

// Never returns, so code after a failed step's call to it may rely on that step having worked.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what + " failed with error " + std::to_string(::GetLastError()));
}

std::string InstanceIdOf(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    // Zeroed first, so a failed query gives an empty id, which matches no pod prefix.
    char id[512] = {};
    ::SetupDiGetDeviceInstanceIdA(devices, &device, id, sizeof(id), nullptr);
    return id;
}

// Instance ids of every device of a class, attached or not.
std::vector<std::string> DevicesOf(const GUID& classGuid)
{
    std::vector<std::string> ids;
    // Without DIGCF_PRESENT the list includes devices that are not attached, which is what phantom
    // pods are.
    const winsupport::UniqueDevInfo devices(
        ::SetupDiGetClassDevsA(&classGuid, nullptr, nullptr, 0));
    SP_DEVINFO_DATA device{};
    // SetupAPI rejects the structure unless its size is filled in before the call.
    device.cbSize = sizeof(device);
    // The enumeration ends at the first index past the last device. If the list could not be made,
    // the loop does not start and the result is empty.
    for (DWORD index = 0; devices && ::SetupDiEnumDeviceInfo(devices.Get(), index, &device);
         ++index) {
        ids.push_back(InstanceIdOf(devices.Get(), device));
    }
    return ids;
}

// Every value of a key as text: strings as they are, numbers in hexadecimal.
std::map<std::string, std::string> ValuesOf(HKEY key)
{
    std::map<std::string, std::string> values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Reset on each pass, because RegEnumValue overwrites both sizes with the lengths it found
        // and a short value would otherwise limit the next one.
        DWORD nameChars = sizeof(name);
        BYTE data[1024] = {};
        // One byte is held back from the zeroed buffer, so a string stored without its terminator,
        // as PhantomPod::unterminated makes them, still ends properly.
        DWORD dataBytes = sizeof(data) - 1;
        DWORD type = 0;
        const LONG status =
            ::RegEnumValueA(key, index, name, &nameChars, nullptr, &type, data, &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        // A value that does not fit the buffers is left out of the map, and the enumeration goes
        // on with the next index.
        if (status != ERROR_SUCCESS) {
            continue;
        }
        if (type == REG_DWORD) {
            DWORD number = 0;
            std::memcpy(&number, data, sizeof(number));
            char text[16];
            // A DWORD of 33 becomes "0x21", without leading zeros.
            std::snprintf(text, sizeof(text), "0x%lx", number);
            values[name] = text;
        } else {
            // Reads up to the first zero byte, so a multi-string such as CoInstallers32 shows only
            // its first entry.
            values[name] = reinterpret_cast<const char*>(data);
        }
    }
    return values;
}

bool WriteString(HKEY key, const char* name, const std::string& value, bool unterminated)
{
    // The size decides whether the terminator is stored: "QJZELM" takes 7 bytes with it and 6
    // without.
    const DWORD bytes = static_cast<DWORD>(value.size() + (unterminated ? 0 : 1));
    return ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            bytes) == ERROR_SUCCESS;
}

} // namespace

PhantomPods::PhantomPods()
    : classKeyExisted_(static_cast<bool>(winsupport::OpenRegKey(HKEY_LOCAL_MACHINE, kUsbClassKey)))
{
    // The initializer above has already noted whether the class key existed. It must do so before
    // a pod is added, since the first device may create the key.
    RemoveAllPods();
}

PhantomPods::~PhantomPods()
{
    // The pods go first, as their driver keys lie below the class key, which can only be deleted
    // once it is empty.
    RemoveAllPods();
    if (!classKeyExisted_) {
        // Only an empty key goes: RegDeleteKey keeps one with subkeys.
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUsbClassKey);
    }
}

// Builds the device as an earlier installation would have left it: create, set the hardware id,
// register, then write the flags and the driver key. A failing step throws, and what was made up
// to then is left to RemoveAllPods.
std::string PhantomPods::Add(const PhantomPod& pod)
{
    const winsupport::UniqueDevInfo devices(
        ::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_USB, nullptr));
    // For example "USB\VID_A7C3&PID_F105\KVU0001". The serial must be unique among pods of one
    // hardware id, because creating an instance that already exists fails.
    const std::string instanceId = std::string(pod.hardwareId) + "\\" + pod.serial;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!::SetupDiCreateDeviceInfoA(devices.Get(), instanceId.c_str(), &GUID_DEVCLASS_USB, nullptr,
                                    nullptr, 0, &device)) {
        Fail("Creating " + instanceId);
    }
    // A multi-string: the id and an empty string.
    const std::string hardwareIds = std::string(pod.hardwareId) + '\0' + '\0';
    // Registering comes last because a device that is only created vanishes with its list. The
    // size passed covers both terminating zeros, since they were appended as characters of the
    // string.
    if (!::SetupDiSetDeviceRegistryPropertyA(devices.Get(), &device, SPDRP_HARDWAREID,
                                             reinterpret_cast<const BYTE*>(hardwareIds.data()),
                                             static_cast<DWORD>(hardwareIds.size())) ||
        !::SetupDiRegisterDeviceInfo(devices.Get(), &device, 0, nullptr, nullptr, nullptr)) {
        Fail("Registering " + instanceId);
    }
    // Noted as soon as the device is registered, so Snapshot also covers a pod whose later steps
    // fail.
    instanceIds_.push_back(instanceId);
    // Without a value the property is not written at all, which is a different starting state from
    // flags of 0.
    if (pod.configFlags) {
        const DWORD flags = *pod.configFlags;
        if (!::SetupDiSetDeviceRegistryPropertyA(devices.Get(), &device, SPDRP_CONFIGFLAGS,
                                                 reinterpret_cast<const BYTE*>(&flags),
                                                 sizeof(flags))) {
            Fail("Setting the configuration flags of " + instanceId);
        }
    }
    if (pod.driverKey) {
        // With no INF given this only creates the key and installs nothing into it.
        const winsupport::UniqueRegKey key(::SetupDiCreateDevRegKeyA(
            devices.Get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr));
        // Failure is reported as INVALID_HANDLE_VALUE, not as null.
        if (key.Get() == INVALID_HANDLE_VALUE) {
            Fail("Creating the driver key of " + instanceId);
        }
        // Holds pointers to the optionals, so the loop dereferences twice: once for the optional
        // and once for its text. A value that is not set leaves no entry in the key.
        const std::pair<const char*, const std::optional<std::string>*> values[] = {
            {"InfSection", &pod.infSection},
            {"MatchingDeviceId", &pod.matchingDeviceId},
            {"InfPath", &pod.infPath}};
        for (const auto& [name, value] : values) {
            if (*value && !WriteString(key.Get(), name, **value, pod.unterminated)) {
                Fail(std::string("Writing ") + name + " of " + instanceId);
            }
        }
        if (pod.coInstaller) {
            // A multi-string of one entry.
            const std::string entries = *pod.coInstaller + '\0' + '\0';
            if (::RegSetValueExA(key.Get(), "CoInstallers32", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(entries.data()),
                                 static_cast<DWORD>(entries.size())) != ERROR_SUCCESS) {
                Fail("Writing CoInstallers32 of " + instanceId);
            }
        }
    }
    return instanceId;
}

// Collects what the tests compare. A device that is not in the tree gives a default PodState, with
// inTree false and everything else empty, and this is no error.
PodState PhantomPods::State(const std::string& instanceId)
{
    PodState state;
    // A list tied to no class, so a device of any class can be opened in it.
    const winsupport::UniqueDevInfo devices(::SetupDiCreateDeviceInfoList(nullptr, nullptr));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!::SetupDiOpenDeviceInfoA(devices.Get(), instanceId.c_str(), nullptr, 0, &device)) {
        return state;
    }
    state.inTree = true;
    const HKEY driverKey =
        ::SetupDiOpenDevRegKey(devices.Get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // A device without a driver key and one with an empty key both leave the map empty.
    if (driverKey != INVALID_HANDLE_VALUE) {
        const winsupport::UniqueRegKey key(driverKey);
        state.driverKeyValues = ValuesOf(key.Get());
    }
    DWORD flags = 0;
    // If the property cannot be read the optional stays empty, so absent flags remain distinct
    // from flags of 0.
    if (::SetupDiGetDeviceRegistryPropertyA(devices.Get(), &device, SPDRP_CONFIGFLAGS, nullptr,
                                            reinterpret_cast<BYTE*>(&flags), sizeof(flags),
                                            nullptr)) {
        state.configFlags = flags;
    }
    // DIREG_DEV opens the device's hardware key, not the driver key read above; DriverGUID is
    // stored there.
    const HKEY hardwareKey =
        ::SetupDiOpenDevRegKey(devices.Get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (hardwareKey != INVALID_HANDLE_VALUE) {
        const winsupport::UniqueRegKey key(hardwareKey);
        if (auto guid = winsupport::ReadRegString(key.Get(), "DriverGUID")) {
            state.driverGuid = std::move(*guid);
        }
    }
    return state;
}

std::map<std::string, PodState> PhantomPods::Snapshot() const
{
    std::map<std::string, PodState> states;
    // Walks the pods this object added, not the whole tree. A pod removed in the meantime keeps
    // its entry, with inTree false, so a comparison of two snapshots notices the loss.
    for (const auto& id : instanceIds_) {
        states[id] = State(id);
    }
    return states;
}

std::vector<std::string> PhantomPods::UsbClassDevices()
{
    return DevicesOf(GUID_DEVCLASS_USB);
}


std::optional<std::string> PhantomPods::DriverKeyName(const std::string& instanceId)
{
    const winsupport::UniqueDevInfo devices(::SetupDiCreateDeviceInfoList(nullptr, nullptr));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    char name[256] = {};
    // An unknown device and one without a driver key give the same empty result. The size leaves
    // the last byte of the zeroed buffer alone, so the name is always terminated.
    if (!::SetupDiOpenDeviceInfoA(devices.Get(), instanceId.c_str(), nullptr, 0, &device) ||
        !::SetupDiGetDeviceRegistryPropertyA(devices.Get(), &device, SPDRP_DRIVER, nullptr,
                                             reinterpret_cast<BYTE*>(name), sizeof(name) - 1,
                                             nullptr)) {
        return std::nullopt;
    }
    return std::string(name);
}

bool PhantomPods::DriverKeyExists(const std::string& name)
{
    // Takes the form DriverKeyName returns, so a test can note the name while the device exists
    // and ask here after its removal.
    return static_cast<bool>(winsupport::OpenRegKey(
        HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Class\\" + name));
}

void PhantomPods::Remove(const std::string& instanceId)
{
    const winsupport::UniqueDevInfo devices(::SetupDiCreateDeviceInfoList(nullptr, nullptr));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // A device that is not in the tree is passed over silently.
    if (::SetupDiOpenDeviceInfoA(devices.Get(), instanceId.c_str(), nullptr, 0, &device)) {
        ::SetupDiRemoveDevice(devices.Get(), &device);
    }
}

UsbClassAsideScope::UsbClassAsideScope()
{
    // Has to come before the listing: devices still aside from an earlier run are not in the USB
    // class and would otherwise be missed.
    PutBack();
    // The ids are collected into a vector first, so changing a device's class in the loop does not
    // disturb the enumeration.
    for (const auto& id : PhantomPods::UsbClassDevices()) {
        if (id.starts_with(kPodIdPrefix)) {
            continue;
        }
        if (!SetClassOf(id, kAsideClassGuid)) {
            // The destructor does not run for an object whose constructor throws, so the devices
            // already moved must be put back here.
            PutBack();
            Fail("Setting " + id + " aside");
        }
        setAside_.push_back(id);
    }
}

UsbClassAsideScope::~UsbClassAsideScope()
{
    PutBack();
}

void UsbClassAsideScope::PutBack()
{
    // Searches the aside class itself and not setAside_, which is how devices left by an earlier
    // process are found too.
    for (const auto& id : DevicesOf(kAsideClass)) {
        SetClassOf(id, kUsbClassGuid);
    }
}

void PhantomPods::RemoveAllPods()
{
    // Asks for every class and also for devices not attached, so a pod is found whatever class it
    // ended up in.
    const winsupport::UniqueDevInfo devices(
        ::SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; devices && ::SetupDiEnumDeviceInfo(devices.Get(), index, &device);
         ++index) {
        // Goes by the id prefix and not by instanceIds_, so pods of earlier runs and pods only
        // half made are removed as well.
        if (InstanceIdOf(devices.Get(), device).starts_with(kPodIdPrefix)) {
            ::SetupDiRemoveDevice(devices.Get(), &device);
        }
    }
}

} // namespace kelvane_test
