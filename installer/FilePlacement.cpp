// Windows Me: the older-line driver files and the firmware script go where
// the driver looks for them.
#include "Kelvane.h"

#include <string>

#include "DebugOutput.h"
#include "KelvaneTables.h"
#include "WindowsFolder.h"

using kelvane::Trace;

namespace {

// Copies the older-line driver files into the drivers folder and the firmware script into the
// script folder, on Windows Me only. Nothing is copied unless both the Windows folder and the
// source folder are known. Existing targets are overwritten, and a failed copy is only traced, so
// the remaining files are still tried and the caller learns of no failure.
void PlaceFile(const std::string& source, const std::string& target)
{
    if (!::CopyFileA(source.c_str(), target.c_str(), FALSE)) {
        Trace("Updater:    ERROR: Could not copy '%s' to '%s' (error %u)\n", source.c_str(),
              target.c_str(), static_cast<unsigned>(::GetLastError()));
    }
}

} // namespace

void CKelvane::Check_Driver_File_Placements() const
{
    if (m_osKind != KELVANE_OS_WINDOWS_ME) {
        return;
    }
    const auto windows = kelvane::WindowsFolder();
    if (!windows) {
        return;
    }
    // An empty folder would turn the names below into paths relative to the current folder.
    if (m_sourceFolder[0] == '\0') {
        Trace("Updater:    ERROR: No source folder set, no driver file placed\n");
        return;
    }
    const std::string source = m_sourceFolder;
    for (const char* file : kelvane::kOlderLineDriverFiles) {
        PlaceFile(source + file, *windows + kelvane::kDriversFolder + file);
    }
    const std::string scriptFolder = *windows + kelvane::kScriptFolder;
    ::CreateDirectoryA(scriptFolder.c_str(), nullptr); // may exist already
    PlaceFile(source + kelvane::kFirmwareScript, scriptFolder + kelvane::kFirmwareScript);
}
