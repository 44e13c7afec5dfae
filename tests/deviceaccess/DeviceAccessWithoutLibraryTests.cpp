// The simulation asked for without its library: nothing is found, and no
// real device is reached.
#include <gtest/gtest.h>

#include "UsbPodsSettingScope.h"
#include "deviceaccess/DeviceAccess.h"

TEST(DeviceAccessSelection, MissingLibraryFindsNothing)
{
    UsbPodsSettingScope setting(std::string("F105:AB12"));
    const DeviceAccessTable& table = deviceaccess::SelectedTable();
    EXPECT_NE(&table, &deviceaccess::Win32Table());
    deviceaccess::InterfaceList list(table, GUID{}, true);
    EXPECT_FALSE(list);
    EXPECT_EQ(list.Error(), DWORD{ERROR_MOD_NOT_FOUND});
    DWORD error = 0;
    const deviceaccess::Device device = deviceaccess::Device::Open(table, "\\\\.\\NUL", error);
    EXPECT_FALSE(device.IsOpen());
}
