// The in-process server module Loftmere.dll: its four exports over the class
// table. The table is empty until the programming objects are added, so for
// now registration registers the type library (resource 1) alone.
#include <span>
#include <windows.h>

#include <comserver/Module.h>
#include <comserver/Server.h>

namespace {

std::span<const comserver::ClassEntry> Classes() noexcept
{
    return {};
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        comserver::Module::SetInstance(instance);
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return comserver::CanUnloadNow();
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    return comserver::GetClassObject(Classes(), clsid, riid, ppv);
}

HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return comserver::RegisterServer(Classes());
}

HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return comserver::UnregisterServer(Classes());
}

} // extern "C"
