// The entry of ZLMUsbME.sys, the older Windows line's build.
#include "DeviceLayer.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    return QjwdmDriverEntry(ZlmUsbMeDriverConfig, driver, registryPath);
}
