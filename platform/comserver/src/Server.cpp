// Class factory and the four exports of an in-process server.
#include "comserver/Server.h"

#include "comserver/ComObject.h"
#include "comserver/Registrar.h"
#include "winsupport/ErrorPropagation.h"

namespace comserver {
namespace {

// Creates objects of one class through the function pointer taken from that class's ClassEntry.
// GetClassObject makes a new factory for each request it can match, so the factory holds no state
// besides that pointer.
class ClassFactory : public ComObject<ClassFactory, IClassFactory> {
public:
    using Create = HRESULT (*)(REFIID, void**);
    explicit ClassFactory(Create create) noexcept : create_(create) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        // Aggregation is refused before create_ runs. The output is already null by then, so a
        // caller that ignores the result finds no stale pointer.
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        return create_(riid, ppv);
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock) {
            Module::Lock();
        } else {
            Module::Unlock();
        }
        return S_OK;
    }

private:
    Create create_;
};

} // namespace

// Scans the entries in order and uses the first whose clsid matches, so a later entry with the
// same clsid is never reached. An unknown clsid leaves the output null.
HRESULT GetClassObject(std::span<const ClassEntry> classes, REFCLSID clsid, REFIID riid,
                       void** ppv) noexcept
{
    if (!ppv) {
        return E_POINTER;
    }
    *ppv = nullptr;
    for (const ClassEntry& entry : classes) {
        if (*entry.clsid == clsid) {
            ClassFactory* factory = new (std::nothrow) ClassFactory(entry.create);
            if (!factory) {
                return E_OUTOFMEMORY;
            }
            factory->AddRef();
            const HRESULT hr = factory->QueryInterface(riid, ppv);
            // Gives back the reference taken above whether or not the query succeeded. After a
            // success the caller's own reference keeps the factory alive.
            factory->Release();
            return hr;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() noexcept
{
    return Module::LockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT RegisterServer(std::span<const ClassEntry> classes) noexcept
{
    // An exception leaving a noexcept function would end the process, so each one is turned into a
    // result here.
    try {
        for (const ClassEntry& entry : classes) {
            RETURN_IF_FAILED(RunRegistryResource(entry.registryResource, true));
        }
        return RegisterModuleTypeLib();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterServer(std::span<const ClassEntry> classes) noexcept
{
    try {
        HRESULT result = UnregisterModuleTypeLib();
        for (const ClassEntry& entry : classes) {
            const HRESULT hr = RunRegistryResource(entry.registryResource, false);
            // Keeps the first failure while the remaining entries are still processed. If the type
            // library succeeds and the second and third of three entries fail, the second entry's
            // code is returned.
            if (FAILED(hr) && SUCCEEDED(result)) {
                result = hr;
            }
        }
        return result;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace comserver
