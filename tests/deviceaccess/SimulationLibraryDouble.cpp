// Stands in for the simulation library in the selection tests: one scripted
// device under a GUID of its own, served through the library's export.
#include "SimulationLibraryDouble.h"
#include "ScriptedDeviceAccess.h"

extern "C" __declspec(dllexport) const DeviceAccessTable* GetDeviceAccessTable(DWORD tableSize)
{
    if (tableSize > sizeof(DeviceAccessTable)) {
        return nullptr;
    }
    static scripted::ScriptedDeviceAccess access;
    static const int device = [] {
        scripted::Device pod;
        pod.guid = kSimulationDoubleGuid;
        pod.serial = kSimulationDoubleSerial;
        return access.Add(pod);
    }();
    (void)device;
    return &access.Table();
}
