// A second process for the library tests: loads ZelmUsbSim.dll from its own
// folder, as the pod link would, and writes the instance id of every pod
// interface it finds, one per line, to the file its argument names.
#include <fstream>
#include <string>

#include <windows.h>

#include "deviceaccess/DeviceAccessTable.h"
#include "winsupport/ModuleFolder.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    const std::string folder = winsupport::ModuleFolderOf(reinterpret_cast<const void*>(&main));
    const HMODULE library = ::LoadLibraryA((folder + "ZelmUsbSim.dll").c_str());
    const auto get = library ? reinterpret_cast<GetDeviceAccessTableProc>(reinterpret_cast<void*>(
                                   ::GetProcAddress(library, kGetDeviceAccessTableExport)))
                             : nullptr;
    const DeviceAccessTable* table = get ? get(sizeof(DeviceAccessTable)) : nullptr;
    if (!table) {
        return 3;
    }
    const auto settle = reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ZelmUsbSimSettle")));
    settle();
    std::ofstream out(argv[1], std::ios::trunc);
    const GUID guids[] = {
        {0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}},
        {0x9C2E5A14, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}},
    };
    for (const GUID& guid : guids) {
        void* list = table->OpenInterfaceList(table->context, &guid, TRUE);
        DeviceInterfaceEntry entry{};
        for (DWORD i = 0; table->GetInterface(table->context, list, &guid, i, &entry); ++i) {
            out << entry.instanceId << "\n";
        }
        table->CloseInterfaceList(table->context, list);
    }
    return 0;
}
