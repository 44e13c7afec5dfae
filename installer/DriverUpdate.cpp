// Driver updates of the attached pods, with the fallback that installs or
// removes each device of an id by itself.
#include "Kelvane.h"

#include <cstring>
#include <string>

#include <newdev.h>
#include <setupapi.h>

#include "DebugOutput.h"
#include "DeviceList.h"
#include "KelvaneTables.h"

using kelvane::Shown;
using kelvane::Trace;

namespace {

// Over all rows the strongest result holds: a pod left without a driver or a
// restart (1) before marked unplugged pods (2) before nothing to report (0).
int Strongest(int result, int rowResult) noexcept
{
    // The codes are not ordered by severity, so a plain maximum would let 2 hide 1. Ranked, 1
    // gives 2, 2 gives 1 and everything else 0: Strongest(2, 1) and Strongest(1, 2) both answer 1,
    // and equal ranks keep the earlier result.
    const auto rank = [](int value) { return value == 1 ? 2 : value == 2 ? 1 : 0; };
    return rank(rowResult) > rank(result) ? rowResult : result;
}

// Reads the last error itself, so it must be called straight after the failing step, before
// another API call can overwrite the code. It returns false so that a caller can report and leave
// in one statement.
bool StepFailed(const char* step)
{
    Trace("Updater:    ERROR: %s failed with error 0x%x\n", step,
          static_cast<unsigned>(::GetLastError()));
    return false;
}

// Installs the best driver of the INF on one device; false when a step fails.
bool InstallFromInf(HDEVINFO devices, SP_DEVINFO_DATA& device, const char* infPath, bool infExists)
{
    Trace("Updater:    Getting device install parameters\n");
    SP_DEVINSTALL_PARAMS_A parameters{};
    // SetupAPI checks this size and rejects the structure if it is not set before the call.
    parameters.cbSize = sizeof(parameters);
    if (!::SetupDiGetDeviceInstallParamsA(devices, &device, &parameters)) {
        return StepFailed("Reading the device install parameters");
    }
    Trace("Updater:    Existing Flags & Driver Path = 0x%x, 0x%x, '%s'\n",
          static_cast<unsigned>(parameters.Flags), static_cast<unsigned>(parameters.FlagsEx),
          parameters.DriverPath);
    // The terminator needs a place too, hence ">=": with the MAX_PATH (260) characters of
    // DriverPath, 259 is the longest path the strcpy below can take.
    if (std::strlen(infPath) >= sizeof(parameters.DriverPath)) {
        Trace("Updater:    ERROR: INF path '%s' is too long\n", infPath);
        return false;
    }
    std::strcpy(parameters.DriverPath, infPath);
    parameters.Flags |= DI_QUIETINSTALL | DI_NOFILECOPY;
    // With this flag DriverPath names one INF file to search; without it SetupAPI takes the path
    // as a folder of INFs.
    if (infExists) {
        parameters.Flags |= DI_ENUMSINGLEINF;
    }
    // Lets the driver list include drivers that their INF excludes from selection.
    parameters.FlagsEx |= DI_FLAGSEX_ALLOWEXCLUDEDDRVS;
    Trace("Updater:    Setting new device install parameters\n");
    Trace("Updater:    Using new Flags & Driver Path = 0x%x, 0x%x, '%s'\n",
          static_cast<unsigned>(parameters.Flags), static_cast<unsigned>(parameters.FlagsEx),
          parameters.DriverPath);
    // Up to here only the local copy has changed. The driver list is built from the parameters
    // stored with the device, so this has to come before SetupDiBuildDriverInfoList.
    if (!::SetupDiSetDeviceInstallParamsA(devices, &device, &parameters)) {
        return StepFailed("Storing the device install parameters");
    }
    Trace("Updater:    Building driver list\n");
    if (!::SetupDiBuildDriverInfoList(devices, &device, SPDIT_COMPATDRIVER)) {
        return StepFailed("Building the driver list");
    }
    Trace("Updater:    Selecting best compatible driver\n");
    // Chooses from the list built above and makes the choice the device's selected driver, which
    // DIF_INSTALLDEVICE then installs.
    if (!::SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, devices, &device)) {
        return StepFailed("Selecting the best compatible driver");
    }
    // The old driver key goes only once a replacement is selected; a failure in an earlier step
    // returns with the key still there. The result is not tested, so a device without a driver key
    // is installed all the same.
    Trace("Updater:    Remove current driver registry entries\n");
    ::SetupDiDeleteDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV);
    Trace("Updater:    Install device\n");
    if (!::SetupDiCallClassInstaller(DIF_INSTALLDEVICE, devices, &device)) {
        return StepFailed("Installing the device");
    }
    Trace("Updater:    Device Installed\n");
    return true;
}

// Removes the device from the device tree, so that Windows installs it
// afresh the next time it is found.
void RemoveDevice(HDEVINFO devices, SP_DEVINFO_DATA& device, int osKind)
{
    // On Windows Me the driver key is deleted before the device; on the Windows 2000 line
    // DIF_REMOVE is the only step.
    if (osKind != KELVANE_OS_WINDOWS_2000_LINE) {
        ::SetupDiDeleteDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV);
    }
    // Without removal parameters the removal is global, for every hardware profile.
    if (!::SetupDiCallClassInstaller(DIF_REMOVE, devices, &device)) {
        // The failure is only reported: UpdateDevice counts the device as not updated whether or
        // not its removal succeeds.
        StepFailed("Removing the device");
    }
}

} // namespace

int CKelvane::UpdateDriverForPnP() const
{
    if (m_infSourceFolder[0] == '\0') {
        Trace("Updater:    ERROR: No source folder set, no driver updated\n");
        return KELVANE_RESTART;
    }
    int result = KELVANE_DONE;
    bool restart = false;
    for (const auto& row : kelvane::kDriverUpdates) {
        // Folder and name are joined as they stand, with no separator added between them.
        const std::string infPath = std::string(m_infSourceFolder) + row.infName;
        BOOL rowRestart = FALSE;
        // INSTALLFLAG_FORCE replaces the present driver even when Windows rates it a better match
        // than the one in this INF.
        const BOOL updated = ::UpdateDriverForPlugAndPlayDevicesA(
            nullptr, row.hardwareId, infPath.c_str(), INSTALLFLAG_FORCE, &rowRestart);
        // Gathered over all rows, because rowRestart starts again at FALSE for each one.
        restart = restart || rowRestart;
        if (updated) {
            continue;
        }
        // Kept in a variable because the code is needed twice and the Trace call in between may
        // change the thread's last error.
        const DWORD error = ::GetLastError();
        Trace("Updater:    Call to update PnP devices failed with error 0x%x\n",
              static_cast<unsigned>(error));
        // Stays at 0 when the device-by-device fallback succeeds, so a failed first attempt alone
        // does not ask for a restart.
        int rowResult = KELVANE_DONE;
        if (error == ERROR_NO_SUCH_DEVINST) {
            // No pod of this id is attached.
            rowResult = ReInstall_Unplugged_Device(row.hardwareId, row.reinstallSection);
        } else if (!UpdateDevice(nullptr, row.hardwareId, DIGCF_ALLCLASSES, infPath.c_str(),
                                 m_osKind)) {
            rowResult = KELVANE_RESTART;
        }
        result = Strongest(result, rowResult);
    }
    // A restart asked for by Windows outranks the row results: if one row marked unplugged pods
    // (2) and another set the restart flag, the answer is 1.
    return restart ? KELVANE_RESTART : result;
}

bool CKelvane::UpdateDevice(const GUID* classGuid, const char* enumerator, DWORD flags,
                            const char* infPath, int osKind) const
{
    Trace("Updater:    Entering UpdateDevice\n");
    // A list that cannot be read updated nothing.
    bool updated = false;
    // A list that opens but holds no devices counts as updated; only a failed open or a failed
    // device gives false.
    if (const auto devices = kelvane::OpenDeviceList(classGuid, enumerator, flags, enumerator)) {
        updated = true;
        // Serves the trace lines only; 0 stands for a search over all classes.
        const unsigned classNumber = classGuid ? static_cast<unsigned>(classGuid->Data1) : 0;
        const bool infExists = FileExists(infPath);
        int instance = 0;
        kelvane::ForEachDevice(devices.Get(), [&](SP_DEVINFO_DATA& device) {
            ++instance;
            Trace("Updater:    Updating instance %d of GUID %x / Enum '%s'\n", instance,
                  classNumber, Shown(enumerator));
            // One failing device does not end the walk: it is removed, the overall answer becomes
            // false for good, and the next device still gets its own attempt.
            if (!InstallFromInf(devices.Get(), device, infPath, infExists)) {
                Trace("Updater:    Removing instance %d of GUID %x / Enum '%s'\n", instance,
                      classNumber, Shown(enumerator));
                RemoveDevice(devices.Get(), device, osKind);
                updated = false;
            }
        });
    }
    Trace("Updater:    Leaving UpdateDevice = %d\n", updated ? 1 : 0);
    return updated;
}
