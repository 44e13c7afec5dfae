// The installer's entry fnKelvane, and the parts of CKelvane that every step
// needs: OS detection, the source folder and its check.
#include "Kelvane.h"

#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <setupapi.h>

#include "DebugOutput.h"
#include "KelvaneTables.h"
#include "winsupport/SetupApi.h"

using kelvane::Trace;

// Runs the installation from one exported call and turns each outcome into a result code. The OS
// kind is worked out once, in the constructor, and the source folder is stored before the checks;
// later steps only read these fields. OS, privileges and INFs are checked first, and only then are
// old registrations removed, the new INFs registered, files placed and devices updated. Reordering
// these steps could cost a machine its old registrations without giving it new ones.
int nKelvane = 0;

namespace {

void RemoveOldRegistrations(const CKelvane& kelvane)
{
    // Lines are held back until all passes are done, then written together.
    std::vector<const char*> reported;
    for (const auto& pass : kelvane::kRemovalPasses) {
        // RemoveDriverINF stands first in the condition, so it runs for every pass, whatever has
        // been reported. Only the last stored line is compared: matches with lines A, A, B report
        // A, B, but A, B, A reports all three, so passes sharing a line belong next to each other
        // in the table.
        if (kelvane.RemoveDriverINF(&kelvane::kUsbDeviceClass, pass.hardwareId, pass.section, 0) &&
            (reported.empty() || std::string_view(reported.back()) != pass.reportLine)) {
            reported.push_back(pass.reportLine);
        }
    }
    for (const char* line : reported) {
        // Goes through "%s" so that a percent sign in a table line is not read as a format.
        Trace("%s", line);
    }
}

// "X:\..." or "\\server\...": paths that do not depend on the caller's
// current drive and folder.
bool IsAbsolutePath(const char* path) noexcept
{
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
    // Evaluation stops at the first mismatch, so a short path is never read past its terminator:
    // "" fails at path[0] and "C:" at path[2]. "C:pods\" and "\pods\" are refused, since both
    // depend on the current drive or folder.
    return (isLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) ||
           (isSeparator(path[0]) && isSeparator(path[1]));
}

} // namespace

extern "C" int fnKelvane(const char* sourceFolder)
{
    try {
        CKelvane kelvane;
        // A refused folder is not reported here: the fields stay empty and CheckSourceFolder turns
        // that into -3. An unsupported OS or missing privileges are answered first.
        kelvane.SetSourceDriverFilesPath(sourceFolder);
        if (!kelvane.IsValidOS()) {
            return KELVANE_UNSUPPORTED_OS;
        }
        if (!kelvane.IsPrivledgeOK()) {
            return KELVANE_NOT_PRIVILEGED;
        }
        // Checked before anything changes: a missing or unreadable INF then
        // leaves the old registrations in place.
        if (!kelvane.CheckSourceFolder()) {
            return KELVANE_INF_NOT_REGISTERED;
        }
        RemoveOldRegistrations(kelvane);
        // Unlike the same code from the folder check, -3 from here comes after the removal pass
        // has run.
        if (!kelvane.SetupInfFile()) {
            return KELVANE_INF_NOT_REGISTERED;
        }
        // Before the update, so that a pod started by it finds its files.
        kelvane.Check_Driver_File_Placements();
        return kelvane.UpdateDriverForPnP();
    } catch (const std::exception& error) {
        // Out of memory: the setup program must not see a C++ exception.
        Trace("Updater:    ERROR: %s\n", error.what());
        return KELVANE_INF_NOT_REGISTERED;
    }
}

CKelvane::CKelvane() noexcept : CKelvane(::GetVersion()) {}

CKelvane::CKelvane(DWORD systemVersion) noexcept : m_osKind(DetectOsKind(systemVersion)) {}

CKelvane& CKelvane::operator=(const CKelvane& other) noexcept = default;

int CKelvane::GetMajorVersion(DWORD systemVersion) noexcept
{
    // GetVersion puts the major number in the lowest byte and the minor number in the next: 0x5A04
    // gives major 4 and minor 0x5A = 90, which is Windows Me.
    return static_cast<int>(systemVersion & 0xFF);
}

int CKelvane::GetMinorVersion(DWORD systemVersion) noexcept
{
    return static_cast<int>((systemVersion >> 8) & 0xFF);
}

int CKelvane::DetectOsKind(DWORD systemVersion) noexcept
{
    const int major = GetMajorVersion(systemVersion);
    const int minor = GetMinorVersion(systemVersion);
    Trace("Updater:    Checking Major Version Information\n");
    Trace("Updater:    OS Major Code = 0x%x, OS Minor Code = 0x%x\n", static_cast<unsigned>(major),
          static_cast<unsigned>(minor));
    if (major == 4) {
        Trace("Updater:    Checking Minor Version Information\n");
        switch (minor) {
        case 0:
            Trace("Updater:    Detected OSR2.1\n");
            return KELVANE_OS_UNSUPPORTED;
        case 10:
            Trace("Updater:    Detected Windows 98\n");
            return KELVANE_OS_UNSUPPORTED;
        case 90:
            Trace("Updater:    Detected Windows 98Me\n");
            return KELVANE_OS_WINDOWS_ME;
        default:
            Trace("Updater:    Error - Unknown Version of Operating System\n");
            return KELVANE_OS_UNSUPPORTED;
        }
    }
    // The minor number is not looked at, so 5.1 (Windows XP) falls into the same kind as 5.0.
    if (major == 5) {
        Trace("Updater:    Detected Windows 2000\n");
        return KELVANE_OS_WINDOWS_2000_LINE;
    }
    // Reached by majors below 4 and above 5; IsValidOS then fails and fnKelvane answers -1.
    Trace("Updater:    Error - Unknown Version of Operating System may not be supported\n");
    return KELVANE_OS_UNSUPPORTED;
}

bool CKelvane::IsValidOS() const noexcept
{
    return m_osKind != KELVANE_OS_UNSUPPORTED;
}

void CKelvane::SetSourceDriverFilesPath(const char* folder) noexcept
{
    if (!folder) {
        Trace("Updater:    ERROR: No source folder given\n");
        return;
    }
    const std::size_t length = std::strlen(folder);
    // Both refusals return before either field is written, so the two copies always hold the same
    // folder. The limit must stay below MAX_PATH, because length + 1 bytes are copied to include
    // the terminator.
    if (length > kelvane::kMaxSourceFolderLength) {
        Trace("Updater:    ERROR: Source folder of %u characters is too long (at most %u), not "
              "stored\n",
              static_cast<unsigned>(length),
              static_cast<unsigned>(kelvane::kMaxSourceFolderLength));
        return;
    }
    std::memcpy(m_sourceFolder, folder, length + 1);
    std::memcpy(m_infSourceFolder, folder, length + 1);
}

bool CKelvane::CheckSourceFolder() const
{
    if (m_infSourceFolder[0] == '\0') {
        Trace("Updater:    ERROR: No source folder set\n");
        return false;
    }
    if (!IsAbsolutePath(m_infSourceFolder)) {
        Trace("Updater:    ERROR: Source folder '%s' is not an absolute path\n", m_infSourceFolder);
        return false;
    }
    // The loop does not stop at the first bad INF, so one run names every file that fails to open.
    bool usable = true;
    for (const auto& row : kelvane::kDriverUpdates) {
        const std::string path = std::string(m_infSourceFolder) + row.infName;
        UINT errorLine = 0;
        // INF_STYLE_WIN4 accepts only INFs of the Windows 95 and later format. The file is opened
        // just as a test, and the handle is released at the end of each round.
        const winsupport::UniqueInfFile inf(
            ::SetupOpenInfFileA(path.c_str(), nullptr, INF_STYLE_WIN4, &errorLine));
        if (!inf) {
            Trace("Updater:    ERROR: Could not open '%s' as an INF file, error 0x%x\n",
                  path.c_str(), static_cast<unsigned>(::GetLastError()));
            usable = false;
        }
    }
    return usable;
}
