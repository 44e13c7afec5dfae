// Registration of the three driver INFs in the system's INF store.
#include "Kelvane.h"

#include <string>

#include <setupapi.h>

#include "DebugOutput.h"
#include "KelvaneTables.h"

using kelvane::Trace;

bool CKelvane::SetupInfFile() const
{
    bool registered = true;
    if (m_infSourceFolder[0] == '\0') {
        // Names alone would point into the root of the current drive.
        Trace("Updater:    ERROR: No source folder set, no INF file registered\n");
        registered = false;
    } else {
        for (const auto& row : kelvane::kDriverUpdates) {
            const std::string path = std::string(m_infSourceFolder) + row.infName;
            char storedName[MAX_PATH] = {};
            if (::SetupCopyOEMInfA(path.c_str(), nullptr, SPOST_PATH, 0, storedName, MAX_PATH,
                                   nullptr, nullptr)) {
                Trace("Updater:    SetupInfFile was successfull\n");
            } else {
                Trace("Updater:    Call to SetupCopyOEMInf %s failed with error 0x%x\n",
                      path.c_str(), static_cast<unsigned>(::GetLastError()));
                registered = false;
            }
        }
    }
    Trace("Updater:    Leaving SetupInfFile\n");
    return registered;
}
