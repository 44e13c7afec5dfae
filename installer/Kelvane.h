// Kelvane.dll, the USB driver installer that the product's setup program
// calls: fnKelvane runs a whole installation, CKelvane holds its steps.
#pragma once

#include <windows.h>

#ifdef KELVANE_EXPORTS
#define KELVANE_API __declspec(dllexport)
#else
#define KELVANE_API __declspec(dllimport)
#endif

// Results of fnKelvane.
enum KelvaneResult : int {
    KELVANE_DONE = 0,                // all steps done, no restart needed
    KELVANE_RESTART = 1,             // restart asked for, or an attached pod not updated
    KELVANE_UNPLUGGED_MARKED = 2,    // unplugged pods marked for re-installation
    KELVANE_UNSUPPORTED_OS = -1,     // nothing changed
    KELVANE_NOT_PRIVILEGED = -2,     // nothing changed
    KELVANE_INF_NOT_REGISTERED = -3, // source folder unusable, or an INF failed to register
};

// OS kinds found by the constructor.
enum KelvaneOsKind : int {
    KELVANE_OS_UNSUPPORTED = 0,
    KELVANE_OS_WINDOWS_ME = 1,
    KELVANE_OS_WINDOWS_2000_LINE = 2,
};

extern "C" {
// Exported for the setup program's sake; the library never reads it.
KELVANE_API extern int nKelvane;

// Removes stale INF registrations of the pods, registers the three driver
// INFs from sourceFolder, updates attached pods and marks unplugged ones for
// re-installation; on Windows Me also places the driver files and the
// firmware script. Every step is written to the debugger output.
KELVANE_API int fnKelvane(const char* sourceFolder);
}

class KELVANE_API CKelvane {
public:
    // Detects the OS kind from the system's version number.
    CKelvane() noexcept;
    // Detects the OS kind from a version number as GetVersion gives it.
    explicit CKelvane(DWORD systemVersion) noexcept;
    CKelvane(const CKelvane& other) noexcept = default;
    CKelvane& operator=(const CKelvane& other) noexcept;

    // Stores the folder of the INFs, driver files and script in both folder
    // fields; refuses (keeps the old folder) a null folder or one too long
    // for the paths built from it.
    void SetSourceDriverFilesPath(const char* folder) noexcept;
    bool IsValidOS() const noexcept;
    bool IsPrivledgeOK() const;
    // True when the folder is set, absolute, and its three INFs open as INFs.
    bool CheckSourceFolder() const;
    bool RemoveDriverINF(const GUID* classGuid, const char* hardwareId, const char* section,
                         DWORD flags) const;
    bool SetupInfFile() const;
    int UpdateDriverForPnP() const;
    void Check_Driver_File_Placements() const;

    int OsKind() const noexcept { return m_osKind; }
    const char* SourceFolder() const noexcept { return m_sourceFolder; }
    const char* InfSourceFolder() const noexcept { return m_infSourceFolder; }

private:
    static int GetMajorVersion(DWORD systemVersion) noexcept;
    static int GetMinorVersion(DWORD systemVersion) noexcept;
    static int DetectOsKind(DWORD systemVersion) noexcept;
    static bool FileExists(const char* path) noexcept;
    static bool RemoveFiles(const char* path);
    static bool RemoveWindowsFiles(const char* relativePath);
    bool UpdateDevice(const GUID* classGuid, const char* enumerator, DWORD flags,
                      const char* infPath, int osKind) const;
    int ReInstall_Unplugged_Device(const char* hardwareId, const char* section) const;

    int m_osKind = KELVANE_OS_UNSUPPORTED;
    // The folder as given: the Windows Me file placement reads this copy.
    char m_sourceFolder[MAX_PATH] = {};
    // The same folder again: the INF steps read this copy.
    char m_infSourceFolder[MAX_PATH] = {};
};
