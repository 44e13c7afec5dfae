// The DLL entry and the four exports of the pod link server.
#include <windows.h>

#include <array>

#include "IceHighWay.h"
#include "TarnwickResources.h"
#include "comserver/Module.h"
#include "comserver/Server.h"

namespace {

const std::array<comserver::ClassEntry, 1> kClasses{{
    {&CLSID_IceHighWay, &CIceHighWay::CreateInstance, IDR_ICEHIGHWAY},
}};

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        comserver::Module::SetInstance(instance);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow()
{
    return comserver::CanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    return comserver::GetClassObject(kClasses, rclsid, riid, ppv);
}

STDAPI DllRegisterServer()
{
    return comserver::RegisterServer(kClasses);
}

STDAPI DllUnregisterServer()
{
    return comserver::UnregisterServer(kClasses);
}
