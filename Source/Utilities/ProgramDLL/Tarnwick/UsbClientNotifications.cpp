// The process-wide table of client notification registrations.
#include "UsbClientNotifications.h"

#include <map>
#include <vector>

#include "PodInterfaceGuids.h"
#include "deviceaccess/DeviceAccess.h"
#include "winsupport/CriticalSection.h"

namespace {

using Registrations = std::vector<deviceaccess::Notification>;

struct ClientTable {
    winsupport::CriticalSection lock;
    std::map<std::uint32_t, Registrations> entries;
    std::uint32_t lastCookie = 0;
};

ClientTable& Table()
{
    static ClientTable table;
    return table;
}

} // namespace

HRESULT RegisterClientDeviceNotification(HWND window, std::uint32_t& cookie)
{
    return RegisterClientDeviceNotification(deviceaccess::SelectedTable(), window, cookie);
}

HRESULT RegisterClientDeviceNotification(const DeviceAccessTable& devices, HWND window,
                                         std::uint32_t& cookie)
{
    Registrations registrations;
    bool lastRegistered = false;
    for (const GUID& guid : kPodInterfaceGuids) {
        deviceaccess::Notification notification =
            deviceaccess::RegisterInterfaceNotification(devices, window, guid);
        lastRegistered = static_cast<bool>(notification);
        if (notification) {
            registrations.push_back(std::move(notification));
        }
    }
    if (!lastRegistered) {
        return E_FAIL;
    }
    ClientTable& table = Table();
    winsupport::CriticalSectionLock hold(table.lock);
    do {
        ++table.lastCookie;
    } while (table.lastCookie == 0 || table.entries.contains(table.lastCookie));
    table.entries.emplace(table.lastCookie, std::move(registrations));
    cookie = table.lastCookie;
    return S_OK;
}

void UnregisterClientDeviceNotification(std::uint32_t cookie)
{
    Registrations removed;
    ClientTable& table = Table();
    winsupport::CriticalSectionLock hold(table.lock);
    if (auto found = table.entries.find(cookie); found != table.entries.end()) {
        removed = std::move(found->second);
        table.entries.erase(found);
    }
}
