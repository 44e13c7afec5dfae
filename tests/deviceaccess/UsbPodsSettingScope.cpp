// The USB_PODS value of the simulation setting, set for one test.
#include "UsbPodsSettingScope.h"

#include <windows.h>

#include "deviceaccess/DeviceAccess.h"
#include "winsupport/Registry.h"

namespace {

// Writes the given text as the registry value, or deletes the value when there is none. The
// constructor saves the old value and then calls this; the destructor calls it again with what was
// saved.
void Put(const std::optional<std::string>& pods)
{
    const auto key = winsupport::CreateRegKey(HKEY_CURRENT_USER, deviceaccess::kSimulationKey);
    if (pods) {
        winsupport::WriteRegString(key.Get(), deviceaccess::kUsbPodsValue, *pods);
    } else {
        ::RegDeleteValueA(key.Get(), deviceaccess::kUsbPodsValue);
    }
}

} // namespace

UsbPodsSettingScope::UsbPodsSettingScope(const std::optional<std::string>& pods)
{
    const auto key = winsupport::OpenRegKey(HKEY_CURRENT_USER, deviceaccess::kSimulationKey);
    // Read before Put, which overwrites or deletes it.
    previous_ = winsupport::ReadRegString(key.Get(), deviceaccess::kUsbPodsValue);
    Put(pods);
}

UsbPodsSettingScope::~UsbPodsSettingScope()
{
    Put(previous_);
}
