// The scripted device-access table with test pods on it, for the pod link's
// USB unit tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "PodInterfaceGuids.h"
#include "ScriptedDeviceAccess.h"
#include "UsbTestPod.h"
#include "deviceaccess/DeviceAccess.h"

namespace usbtest {

struct UsbTestBench {
    // Pods first: the table, which calls into them, goes before them.
    std::vector<std::unique_ptr<UsbTestPod>> pods;
    scripted::ScriptedDeviceAccess access;

    UsbTestPod& Add(PodKind kind, std::string serial,
                    std::optional<std::vector<std::uint8_t>> endpoints = std::nullopt)
    {
        pods.push_back(endpoints ? std::make_unique<UsbTestPod>(kind, std::move(serial), *endpoints)
                                 : std::make_unique<UsbTestPod>(kind, std::move(serial)));
        access.Add(pods.back()->MakeDevice(GuidOf(kind)));
        return *pods.back();
    }
    const DeviceAccessTable* Table() const noexcept { return &access.Table(); }

    static const GUID& GuidOf(PodKind kind) noexcept
    {
        return kind == PodKind::Vorn ? kVornPodInterfaceGuid : kOlderPodInterfaceGuid;
    }
};

// Opens scripted device `index` (in the order added) as a plain handle.
inline deviceaccess::Device OpenScripted(const scripted::ScriptedDeviceAccess& access,
                                         const GUID& guid, DWORD index = 0)
{
    deviceaccess::InterfaceList list(access.Table(), guid, true);
    DeviceInterfaceEntry entry{};
    DWORD error = 0;
    if (!list.Get(index, entry, error)) {
        return {};
    }
    return deviceaccess::Device::Open(access.Table(), entry.path, error);
}

} // namespace usbtest
