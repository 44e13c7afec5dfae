// Device lists and driver-key values, shared by the removal of old
// registrations and the marking of unplugged pods.
#include "DeviceList.h"

#include <cstring>

#include "DebugOutput.h"
#include "winsupport/Registry.h"

namespace kelvane {

namespace {

// Opens device lists and driver keys through SetupAPI and reads the few registry texts the
// installer compares. A caller takes a list from OpenDeviceList, walks its devices, opens each
// one's driver key and passes that key to the readers; a failed open yields an empty handle, which
// must be tested before use. The limits here are in bytes: 200 for the section and the matching
// id, 64 for the INF path.
constexpr DWORD kInfSectionBytes = 200;
constexpr DWORD kInfPathBytes = 64;

} // namespace

winsupport::UniqueDevInfo OpenDeviceList(const GUID* classGuid, const char* enumerator, DWORD flags,
                                         const char* name)
{
    winsupport::UniqueDevInfo devices(
        ::SetupDiGetClassDevsA(classGuid, enumerator, nullptr, flags));
    if (!devices) {
        Trace("Updater:    Error 0x%x trying to open enumeration handle for '%s'\n",
              static_cast<unsigned>(::GetLastError()), Shown(name));
    }
    return devices;
}

winsupport::UniqueRegKey OpenDriverKey(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    const HKEY key =
        ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_ALL_ACCESS);
    // SetupDiOpenDevRegKey signals failure with INVALID_HANDLE_VALUE, not with null, so a null
    // test alone would let a failed open pass as a key.
    if (key == INVALID_HANDLE_VALUE || key == nullptr) {
        Trace("Updater:    ERROR: Could not get registry handle\n");
        return {};
    }
    return winsupport::UniqueRegKey(key);
}

std::optional<InstalledDriver> ReadInstalledDriver(HKEY driverKey)
{
    auto section = winsupport::ReadRegString(driverKey, "InfSection", kInfSectionBytes);
    auto matchingId = winsupport::ReadRegString(driverKey, "MatchingDeviceId", kInfSectionBytes);
    if (!section || !matchingId) {
        Trace("Updater:    ERROR: Could not get INF Sections in registry\n");
        return std::nullopt;
    }
    return InstalledDriver{std::move(*section), std::move(*matchingId)};
}

std::optional<std::string> ReadInfPath(HKEY driverKey)
{
    return winsupport::ReadRegString(driverKey, "InfPath", kInfPathBytes);
}

bool SameText(const std::string& value, const char* text) noexcept
{
    // A null text matches nothing, not even an empty value.
    return text && ::lstrcmpiA(value.c_str(), text) == 0;
}

} // namespace kelvane
