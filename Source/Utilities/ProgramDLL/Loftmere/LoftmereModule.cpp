// The in-process server module Loftmere.dll: its four exports over the class
// table of the programming objects and the proxy/stub of their interfaces.
#include <array>
#include <windows.h>

#include <comserver/Module.h>
#include <comserver/Registrar.h>
#include <comserver/Server.h>
#include <winsupport/ErrorPropagation.h>

#include "Deviceops.h"
#include "LoftmereResources.h"
#include "ProgramDevice.h"
#include "Programmer.h"
#include "ProgrammerPort.h"
#include "ProxyStub.h"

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

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        comserver::Module::SetInstance(instance);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow()
{
    if (comserver::CanUnloadNow() != S_OK) {
        return S_FALSE;
    }
    return LoftmereProxyStubCanUnloadNow() == S_OK ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv)
{
    if (IsEqualCLSID(clsid, CLSID_LoftmereProxyStub)) {
        return LoftmereProxyStubClassObject(clsid, riid, ppv);
    }
    return comserver::GetClassObject(kClasses, clsid, riid, ppv);
}

// The proxy/stub goes in after the type library, which names its own
// marshaling for the same interfaces: the interfaces' ProxyStubClsid32 is ours.
STDAPI DllRegisterServer()
{
    RETURN_IF_FAILED(comserver::RegisterServer(kClasses));
    return comserver::RunRegistryResource(IDR_PROXYSTUB, true);
}

// And comes out first: the type library then removes the interfaces' keys.
STDAPI DllUnregisterServer()
{
    const HRESULT proxyStub = comserver::RunRegistryResource(IDR_PROXYSTUB, false);
    const HRESULT server = comserver::UnregisterServer(kClasses);
    return FAILED(proxyStub) ? proxyStub : server;
}
