// The in-process server module Loftmere.dll: its four exports over the class
// table of the programming objects.
#include <array>
#include <windows.h>

#include <comserver/Module.h>
#include <comserver/Server.h>

#include "Deviceops.h"
#include "LoftmereResources.h"
#include "ProgramDevice.h"
#include "Programmer.h"
#include "ProgrammerPort.h"

namespace {

// In registration order. The type library's two declared-only classes have no
// entry: they are neither registered nor creatable.
const std::array<comserver::ClassEntry, 4> kClasses{{
    {&CLSID_Programmer, &CProgrammer::CreateInstance, IDR_PROGRAMMER},
    {&CLSID_ProgramDevice, &CProgramDevice::CreateInstance, IDR_PROGRAMDEVICE},
    {&CLSID_ProgrammerPort, &CProgrammerPort::CreateInstance, IDR_PROGRAMMERPORT},
    {&CLSID_Deviceops, &CDeviceops::CreateInstance, IDR_DEVICEOPS},
}};

} // namespace

COMSERVER_DEFINE_EXPORTS(kClasses)
