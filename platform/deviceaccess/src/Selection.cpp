// Which device-access table a process uses: Win32, or under the simulation
// setting the table of the simulation library beside this module.
#include "deviceaccess/DeviceAccess.h"

#include <atomic>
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

// Says once per process why the simulation cannot serve: the setting names
// pods, so a user expects them, and without this nothing would say why none
// is listed.
void ReportUnavailable(const std::string& why)
{
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        ::OutputDebugStringA(
            ("USB simulation: USB_PODS names pods, but " + why + ": no USB pod is listed\n")
                .c_str());
    }
}

// Never unloaded: handles from it may outlive any caller.
const DeviceAccessTable* LoadSimulationTable()
{
    const std::string folder = OwnFolder();
    if (folder.empty()) {
        ReportUnavailable("the folder of the pod link is not known");
        return nullptr;
    }
    const std::string path = folder + kSimulationLibrary;
    const HMODULE library = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        ReportUnavailable(path + " cannot be loaded (error " + std::to_string(::GetLastError()) +
                          ")");
        return nullptr;
    }
    const auto get = reinterpret_cast<GetDeviceAccessTableProc>(
        reinterpret_cast<void*>(::GetProcAddress(library, kGetDeviceAccessTableExport)));
    const DeviceAccessTable* table = get ? get(sizeof(DeviceAccessTable)) : nullptr;
    if (!table || table->size < sizeof(DeviceAccessTable)) {
        ReportUnavailable("there is no usable table in " + path);
        ::FreeLibrary(library);
        return nullptr;
    }
    return table;
}

std::mutex& SimulationLock()
{
    static std::mutex lock;
    return lock;
}

const DeviceAccessTable* loadedSimulation = nullptr; // under SimulationLock

} // namespace

bool SimulationSelected()
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, kSimulationKey);
    const auto pods = winsupport::ReadRegString(key.Get(), kUsbPodsValue);
    return pods && pods->find_first_not_of(" \t,;") != std::string::npos;
}

const DeviceAccessTable* SimulationTable()
{
    // Once loaded the table is kept; a failed load is tried again next time.
    std::lock_guard hold(SimulationLock());
    if (!loadedSimulation) {
        loadedSimulation = LoadSimulationTable();
    }
    return loadedSimulation;
}

const DeviceAccessTable* LoadedSimulationTable()
{
    std::lock_guard hold(SimulationLock());
    return loadedSimulation;
}

const DeviceAccessTable& SelectedTable()
{
    if (!SimulationSelected()) {
        return Win32Table();
    }
    const DeviceAccessTable* simulation = SimulationTable();
    return simulation ? *simulation : kUnavailableTable;
}

bool SimulationUnavailable()
{
    return SimulationSelected() && !SimulationTable();
}

} // namespace deviceaccess
