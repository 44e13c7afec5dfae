// The process-wide table of client notification registrations.
#include "UsbClientNotifications.h"

#include <algorithm>
#include <map>

#include "PodInterfaceGuids.h"
#include "deviceaccess/DeviceAccess.h"
#include "winsupport/CriticalSection.h"

namespace {

using Registrations = std::vector<deviceaccess::Notification>;

// One client window, the tables it is registered through and their notices.
struct Client {
    HWND window = nullptr;
    std::vector<const DeviceAccessTable*> tables;
    Registrations registrations;
};

struct ClientTable {
    winsupport::CriticalSection lock;
    std::map<std::uint32_t, Client> entries;
    std::uint32_t lastCookie = 0;
};

ClientTable& Table()
{
    static ClientTable table;
    return table;
}

// Registers the window for every pod GUID through one table; true when the
// registration for the last GUID succeeded.
bool RegisterThrough(const DeviceAccessTable& devices, HWND window, Registrations& registrations)
{
    bool lastRegistered = false;
    for (const GUID& guid : kPodInterfaceGuids) {
        deviceaccess::Notification notification =
            deviceaccess::RegisterInterfaceNotification(devices, window, guid);
        lastRegistered = static_cast<bool>(notification);
        if (notification) {
            registrations.push_back(std::move(notification));
        }
    }
    return lastRegistered;
}

HRESULT Keep(Client client, std::uint32_t& cookie)
{
    ClientTable& table = Table();
    winsupport::CriticalSectionLock hold(table.lock);
    do {
        ++table.lastCookie;
    } while (table.lastCookie == 0 || table.entries.contains(table.lastCookie));
    table.entries.emplace(table.lastCookie, std::move(client));
    cookie = table.lastCookie;
    return S_OK;
}

} // namespace

HRESULT RegisterClientDeviceNotification(HWND window, std::uint32_t& cookie)
{
    const DeviceAccessTable& selected = deviceaccess::SelectedTable();
    const DeviceAccessTable& win32 = deviceaccess::Win32Table();
    Client client{window, {&selected}, {}};
    bool registered = RegisterThrough(selected, window, client.registrations);
    // Win32 always, and the simulation once it is loaded: the setting may
    // choose the other one while the window lives. A simulation whose
    // library is missing still leaves the window registered with Win32, to
    // follow the library should it come.
    for (const DeviceAccessTable* other : {&win32, deviceaccess::LoadedSimulationTable()}) {
        if (other && other != &selected) {
            const bool through = RegisterThrough(*other, window, client.registrations);
            registered = registered || (other == &win32 && through);
            client.tables.push_back(other);
        }
    }
    if (!registered) {
        return E_FAIL;
    }
    return Keep(std::move(client), cookie);
}

HRESULT RegisterClientDeviceNotification(const DeviceAccessTable& devices, HWND window,
                                         std::uint32_t& cookie)
{
    Client client{window, {&devices}, {}};
    if (!RegisterThrough(devices, window, client.registrations)) {
        return E_FAIL;
    }
    return Keep(std::move(client), cookie);
}

void UnregisterClientDeviceNotification(std::uint32_t cookie)
{
    Registrations removed;
    ClientTable& table = Table();
    winsupport::CriticalSectionLock hold(table.lock);
    if (auto found = table.entries.find(cookie); found != table.entries.end()) {
        removed = std::move(found->second.registrations);
        table.entries.erase(found);
    }
}

std::vector<HWND> FollowClientDeviceNotifications(const DeviceAccessTable& devices)
{
    std::vector<HWND> followed;
    ClientTable& table = Table();
    winsupport::CriticalSectionLock hold(table.lock);
    for (auto& [cookie, client] : table.entries) {
        if (std::find(client.tables.begin(), client.tables.end(), &devices) !=
            client.tables.end()) {
            continue;
        }
        client.tables.push_back(&devices);
        if (RegisterThrough(devices, client.window, client.registrations)) {
            followed.push_back(client.window);
        }
    }
    return followed;
}
