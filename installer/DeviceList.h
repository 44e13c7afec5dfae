// Device lists and driver keys as the installer reads them: each list is
// opened with the installer's own failure line, each driver key's values are
// read within fixed sizes.
#pragma once

#include <optional>
#include <string>

#include <windows.h>

#include <setupapi.h>

#include "winsupport/SetupApi.h"
#include "winsupport/UniqueHandle.h"

namespace kelvane {

// The devices of a class (or of all classes) and enumerator; on failure writes
// "Error 0x%x trying to open enumeration handle for '<name>'" and answers an
// empty handle.
winsupport::UniqueDevInfo OpenDeviceList(const GUID* classGuid, const char* enumerator, DWORD flags,
                                         const char* name);

// Calls visit(device) for each device of the list, in enumeration order.
template <typename Visit> void ForEachDevice(HDEVINFO devices, Visit visit)
{
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        visit(device);
    }
}

// The device's driver key (global configuration, full access); on failure
// writes "Could not get registry handle" and answers an empty key.
winsupport::UniqueRegKey OpenDriverKey(HDEVINFO devices, SP_DEVINFO_DATA& device);

// "InfSection" and "MatchingDeviceId" of a driver key.
struct InstalledDriver {
    std::string infSection;
    std::string matchingDeviceId;
};

// Both values, or nothing (with "Could not get INF Sections in registry")
// when either is missing, not a string or longer than 200 bytes.
std::optional<InstalledDriver> ReadInstalledDriver(HKEY driverKey);

// "InfPath", or nothing when it is missing, not a string or longer than 64 bytes.
std::optional<std::string> ReadInfPath(HKEY driverKey);

// Case-insensitive comparison of registry texts with the tables' texts.
bool SameText(const std::string& value, const char* text) noexcept;

} // namespace kelvane
