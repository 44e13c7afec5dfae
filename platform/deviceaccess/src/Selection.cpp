// Which device-access table a process uses: Win32, or under the simulation
// setting the table of the simulation library beside this module.
#include "deviceaccess/DeviceAccess.h"

#include <mutex>
#include <string>

#include "winsupport/Registry.h"

namespace deviceaccess {

namespace {

// Stands in when the simulation is asked for but its library cannot serve:
// every call fails, so nothing is found and no real device is touched.
void Unavailable()
{
    ::SetLastError(ERROR_MOD_NOT_FOUND);
}

constexpr DeviceAccessTable kUnavailableTable{
    sizeof(DeviceAccessTable),
    nullptr,
    [](void*, const GUID*, BOOL) -> void* { return Unavailable(), nullptr; },
    [](void*, void*, const GUID*, DWORD, DeviceInterfaceEntry*) -> BOOL {
        return Unavailable(), FALSE;
    },
    [](void*, void*) {},
    [](void*, const char*, DWORD, DWORD, DWORD) -> HANDLE {
        return Unavailable(), INVALID_HANDLE_VALUE;
    },
    [](void*, HANDLE) -> BOOL { return Unavailable(), FALSE; },
    [](void*, HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) -> BOOL {
        return Unavailable(), FALSE;
    },
    [](void*, HANDLE, OVERLAPPED*, DWORD*, BOOL) -> BOOL { return Unavailable(), FALSE; },
    [](void*, HANDLE, void*, DWORD, DWORD*, OVERLAPPED*) -> BOOL { return Unavailable(), FALSE; },
    [](void*, HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*) -> BOOL {
        return Unavailable(), FALSE;
    },
    [](void*, HANDLE, void*, DWORD) -> HDEVNOTIFY { return Unavailable(), nullptr; },
    [](void*, HDEVNOTIFY) -> BOOL { return Unavailable(), FALSE; },
};

// The folder of the module this code is linked into, with a trailing "\".
std::string OwnFolder()
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&OwnFolder), &module)) {
        return {};
    }
    char path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

// Never unloaded: handles from it may outlive any caller.
const DeviceAccessTable* LoadSimulationTable()
{
    const std::string folder = OwnFolder();
    if (folder.empty()) {
        return nullptr;
    }
    const std::string path = folder + kSimulationLibrary;
    const HMODULE library = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        ::OutputDebugStringA(("USB simulation: cannot load " + path + "\n").c_str());
        return nullptr;
    }
    const auto get = reinterpret_cast<GetDeviceAccessTableProc>(
        reinterpret_cast<void*>(::GetProcAddress(library, kGetDeviceAccessTableExport)));
    const DeviceAccessTable* table = get ? get(sizeof(DeviceAccessTable)) : nullptr;
    if (!table || table->size < sizeof(DeviceAccessTable)) {
        ::OutputDebugStringA(("USB simulation: no usable table in " + path + "\n").c_str());
        ::FreeLibrary(library);
        return nullptr;
    }
    return table;
}

} // namespace

bool SimulationSelected()
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
    const auto pods = winsupport::ReadRegString(key.Get(), kUsbPodsValue);
    return pods && pods->find_first_not_of(" \t,;") != std::string::npos;
}

const DeviceAccessTable& SelectedTable()
{
    if (!SimulationSelected()) {
        return Win32Table();
    }
    // Once loaded the table is kept; a failed load is tried again next time.
    static std::mutex lock;
    static const DeviceAccessTable* simulation = nullptr;
    std::lock_guard hold(lock);
    if (!simulation) {
        simulation = LoadSimulationTable();
    }
    return simulation ? *simulation : kUnavailableTable;
}

} // namespace deviceaccess
