// The four exports of an in-process server, over its table of classes.
#pragma once

#include <span>
#include <windows.h>

#include "comserver/Module.h"

namespace comserver {

// One row of the class table that the export macro hands to the functions below. They take the
// table as a span, which owns nothing, so the array must outlive the call; one at namespace scope
// does, and the generated exports can name it there.
struct ClassEntry {
    // An address, not a copy: the CLSID has to live as long as the table.
    const CLSID* clsid;
    // A plain function pointer, so a static function or a captureless lambda fits, and the row
    // carries no state for it.
    HRESULT (*create)(REFIID riid, void** ppv);
    int registryResource; // the class's registry script
};

// DllGetClassObject returns this result unchanged. Being noexcept, it can report a failure only
// through the HRESULT: an exception that got out would end the host process.
HRESULT GetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid,
                       void** ppv) noexcept;
// S_OK lets COM unload the DLL and S_FALSE keeps it loaded, so code that may still run in it has
// to hold a ModuleLock.
HRESULT CanUnloadNow() noexcept;
// Runs every class's script and registers the type library.
HRESULT RegisterServer(std::span<const ClassEntry> classes) noexcept;
// Takes the same table as RegisterServer, because one script serves both directions: the
// registrar's registering flag decides whether its keys are written or removed.
HRESULT UnregisterServer(std::span<const ClassEntry> classes) noexcept;

} // namespace comserver

// Defines DllMain and the four exports of a server over its class table; a
// server's module file names its classes and says this once.
#define COMSERVER_DEFINE_EXPORTS(classes)                                                          \
    extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)                       \
    {                                                                                              \
        if (reason == DLL_PROCESS_ATTACH) {                                                        \
            ::comserver::Module::SetInstance(instance);                                            \
        }                                                                                          \
        return TRUE;                                                                               \
    }                                                                                              \
    STDAPI DllCanUnloadNow()                                                                       \
    {                                                                                              \
        return ::comserver::CanUnloadNow();                                                        \
    }                                                                                              \
    STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv)                             \
    {                                                                                              \
        return ::comserver::GetClassObject(classes, clsid, riid, ppv);                             \
    }                                                                                              \
    STDAPI DllRegisterServer()                                                                     \
    {                                                                                              \
        return ::comserver::RegisterServer(classes);                                               \
    }                                                                                              \
    STDAPI DllUnregisterServer()                                                                   \
    {                                                                                              \
        return ::comserver::UnregisterServer(classes);                                             \
    }
