// The configuration blocks of the two driver builds made from this source:
// QjUsb for the NT line and ZLMUsbME for the older Windows line.
#include "DeviceLayer.h"

namespace {

// The interface GUID a device without "DriverGUID" registers under.
constexpr GUID kDefaultInterfaceGuid = {
    0x6B2D8E41, 0x9C07, 0x4F5A, {0xB3, 0xE6, 0xD1, 0x4A, 0x7C, 0x02, 0xF9, 0x5B}};

} // namespace

const DRIVER_CONFIG QjUsbDriverConfig = {
    DeviceLayerInit,
    1,
    kDefaultInterfaceGuid,
    kDriverTag,
    0x0104,
    0x0380,
    sizeof(USB_DEVICE_EXTENSION),
    1,
    0,
};

const DRIVER_CONFIG ZlmUsbMeDriverConfig = {
    DeviceLayerInit,
    1,
    kDefaultInterfaceGuid,
    kDriverTag,
    0x0102,
    0x0360,
    sizeof(USB_DEVICE_EXTENSION),
    1,
    1,
};
