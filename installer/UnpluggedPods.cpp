// Marking the pods that are not attached for re-installation, so that
// Windows installs the new driver when each is plugged in again.
#include "Kelvane.h"

#include <regstr.h>
#include <setupapi.h>

#include "DebugOutput.h"
#include "DeviceList.h"
#include "KelvaneTables.h"

using kelvane::Trace;

namespace {

// Adds CONFIGFLAG_REINSTALL to the device's configuration flags, keeping the
// others (such as "disabled").
bool MarkForReinstall(HDEVINFO devices, SP_DEVINFO_DATA& device)
{
    // Read, change, write: a device holding CONFIGFLAG_DISABLED (0x1) ends with 0x21 once
    // CONFIGFLAG_REINSTALL (0x20) is added. Writing the new flag alone would enable a device the
    // user had disabled.
    DWORD flags = 0;
    if (!::SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_CONFIGFLAGS, nullptr,
                                             reinterpret_cast<BYTE*>(&flags), sizeof(flags),
                                             nullptr)) {
        const DWORD error = ::GetLastError();
        // ERROR_INVALID_DATA: the device has no flags yet (never installed).
        if (error != ERROR_INVALID_DATA) {
            Trace("Updater:    ERROR: Could not read the configuration flags (error 0x%x), device "
                  "not marked\n",
                  static_cast<unsigned>(error));
            return false;
        }
        flags = 0;
    }
    flags |= CONFIGFLAG_REINSTALL;
    if (!::SetupDiSetDeviceRegistryPropertyA(devices, &device, SPDRP_CONFIGFLAGS,
                                             reinterpret_cast<const BYTE*>(&flags),
                                             sizeof(flags))) {
        Trace("Updater:    ERROR: Could not write the configuration flags (error 0x%x)\n",
              static_cast<unsigned>(::GetLastError()));
        return false;
    }
    return true;
}

} // namespace

// Answers KELVANE_UNPLUGGED_MARKED when at least one device was marked, otherwise KELVANE_DONE.
// That includes a list that could not be opened, so the caller cannot tell that case from finding
// no match.
int CKelvane::ReInstall_Unplugged_Device(const char* hardwareId, const char* section) const
{
    Trace("Updater:    Entering ReInstall_Unplugged_Device\n");
    const auto devices = kelvane::OpenDeviceList(&kelvane::kUsbDeviceClass, nullptr, 0, hardwareId);
    if (!devices) {
        return KELVANE_DONE;
    }
    int result = KELVANE_DONE;
    kelvane::ForEachDevice(devices.Get(), [&](SP_DEVINFO_DATA& device) {
        const auto key = kelvane::OpenDriverKey(devices.Get(), device);
        if (!key) {
            // Leaves only the lambda: this device is skipped and result stays as it was.
            return;
        }
        const auto installed = kelvane::ReadInstalledDriver(key.Get());
        if (!installed) {
            return;
        }
        // One match is enough, and a device is skipped only when both differ. With kPodF105 and
        // "QJZELM", a device installed from another section is still marked if its matching id is
        // the F105 id.
        if (!kelvane::SameText(installed->infSection, section) &&
            !kelvane::SameText(installed->matchingDeviceId, hardwareId)) {
            Trace("Updater:    ERROR: INF Section did not match, do not remove this INF\n");
            return;
        }
        // The two sections logged here can differ, when the id alone matched.
        Trace("Updater:    Matched INF Section '%s' with '%s'\n", installed->infSection.c_str(),
              section);
        // A failed mark leaves result alone, so an earlier success is kept.
        if (MarkForReinstall(devices.Get(), device)) {
            result = KELVANE_UNPLUGGED_MARKED;
        }
    });
    return result;
}
