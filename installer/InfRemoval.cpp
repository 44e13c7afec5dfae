// Removal of the pods' old INF registrations, and the file helpers it uses.
#include "Kelvane.h"

#include <string>

#include "DebugOutput.h"
#include "DeviceList.h"
#include "WindowsFolder.h"

using kelvane::Trace;

namespace {

// True when "<Windows>\<relative>" lies inside the INF folder and ends in the
// extension. "InfPath" comes from a driver key, and the installer deletes
// with administrator rights: ".." must not lead it elsewhere.
bool IsStoredInfPath(const std::string& relative, const char* extension)
{
    // Without a Windows folder the answer is false, so nothing gets deleted on an unverified path.
    const auto windows = kelvane::WindowsFolder();
    return windows && kelvane::LiesInsideWithExtension(*windows + "\\" + relative,
                                                       *windows + "\\INF", extension);
}

} // namespace

bool CKelvane::RemoveDriverINF(const GUID* classGuid, const char* hardwareId, const char* section,
                               DWORD flags) const
{
    Trace("Updater:    Entering RemoveDriverINF\n");
    bool matched = false;
    // No enumerator is passed, so the list covers the whole class; hardwareId only names the
    // failure line here, and the real filtering happens per device below. Flags without
    // DIGCF_PRESENT also bring in devices that are not attached.
    const auto devices = kelvane::OpenDeviceList(classGuid, nullptr, flags, hardwareId);
    if (devices) {
        kelvane::ForEachDevice(devices.Get(), [&](SP_DEVINFO_DATA& device) {
            const auto key = kelvane::OpenDriverKey(devices.Get(), device);
            // Leaves the visit of this one device only; the walk goes on with the next. A null id
            // or section therefore matches nothing.
            if (!key || !hardwareId || !section) {
                return;
            }
            const auto installed = kelvane::ReadInstalledDriver(key.Get());
            if (!installed) {
                return;
            }
            // Both values must agree: the same section name under another device id, or the
            // reverse, leaves the INF alone.
            if (!kelvane::SameText(installed->infSection, section) ||
                !kelvane::SameText(installed->matchingDeviceId, hardwareId)) {
                Trace("Updater:    ERROR: INF Section did not match, do not remove this INF\n");
                return;
            }
            Trace("Updater:    Matched INF Section '%s' with '%s'\n", installed->infSection.c_str(),
                  section);
            // Set before the files are touched, so true means that a registration matched, not
            // that its INF was deleted.
            matched = true;
            const auto infPath = kelvane::ReadInfPath(key.Get());
            if (!infPath) {
                Trace("Updater:    ERROR: Could not get INF Name in registry\n");
                return;
            }
            const std::string inf = "INF\\" + *infPath;
            if (!IsStoredInfPath(inf, ".inf")) {
                Trace("Updater:    ERROR: INF Name '%s' is not an INF file in the INF folder, "
                      "nothing removed\n",
                      infPath->c_str());
                return;
            }
            RemoveWindowsFiles(inf.c_str());
            // Windows keeps a precompiled copy of each INF beside it under the same base name. The
            // text is cut at its first dot: "INF\oem12.inf" becomes "INF\oem12.pnf".
            const std::string pnf = inf.substr(0, inf.find('.')) + ".pnf";
            // The name was rebuilt, so the check on the .inf path does not cover it.
            if (!IsStoredInfPath(pnf, ".pnf")) {
                Trace("Updater:    ERROR: '%s' is not a file in the INF folder, not removed\n",
                      pnf.c_str());
                return;
            }
            RemoveWindowsFiles(pnf.c_str());
        });
    }
    Trace("Updater:    Leaving RemoveDriverINF\n");
    return matched;
}

// Expects a path without a leading backslash, as the separator is added here; callers check
// beforehand that it stays inside the INF folder.
bool CKelvane::RemoveWindowsFiles(const char* relativePath)
{
    const auto windows = kelvane::WindowsFolder();
    if (!windows) {
        return false;
    }
    return RemoveFiles((*windows + "\\" + relativePath).c_str());
}

bool CKelvane::RemoveFiles(const char* path)
{
    if (!::DeleteFileA(path)) {
        Trace("UnInstaller:    Could not setup file '%s' to be removed\n", path);
        return false;
    }
    Trace("UnInstaller:    Removed file '%s'\n", path);
    return true;
}

bool CKelvane::FileExists(const char* path) noexcept
{
    if (!path) {
        return false;
    }
    // Existence is tested by opening for reading, so a file that cannot be read counts as absent,
    // and so does a folder. The share flags let a file that others hold open for reading or
    // writing still be found, and the handle closes on return.
    const winsupport::UniqueFileHandle file(::CreateFileA(path, GENERIC_READ,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                          nullptr, OPEN_EXISTING, 0, nullptr));
    return static_cast<bool>(file);
}
