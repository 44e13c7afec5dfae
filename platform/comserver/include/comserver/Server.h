// The four exports of an in-process server, over its table of classes.
#pragma once

#include <span>
#include <windows.h>

namespace comserver {

struct ClassEntry {
    const CLSID* clsid;
    HRESULT (*create)(REFIID riid, void** ppv);
    int registryResource; // the class's registry script
};

HRESULT GetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid,
                       void** ppv) noexcept;
HRESULT CanUnloadNow() noexcept;
// Runs every class's script and registers the type library.
HRESULT RegisterServer(std::span<const ClassEntry> classes) noexcept;
HRESULT UnregisterServer(std::span<const ClassEntry> classes) noexcept;

} // namespace comserver
