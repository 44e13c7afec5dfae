// The entry of QjUsb.sys, the NT line's build.
#include "DeviceLayer.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return QjwdmDriverEntry(QjUsbDriverConfig, driver, registryPath);
}
