// Sets or clears the USB_PODS value of the simulation setting for one test
// and puts back what was there.
#pragma once

#include <optional>
#include <string>

class UsbPodsSettingScope {
public:
    // nullopt: the value removed for the scope.
    explicit UsbPodsSettingScope(const std::optional<std::string>& pods);
    ~UsbPodsSettingScope();
    UsbPodsSettingScope(const UsbPodsSettingScope&) = delete;
    UsbPodsSettingScope& operator=(const UsbPodsSettingScope&) = delete;

private:
    std::optional<std::string> previous_;
};
