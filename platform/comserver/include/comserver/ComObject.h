// Object base for the servers' COM classes: interlocked reference counting,
// QueryInterface over the listed interfaces, optional aggregation of the
// free-threaded marshaler, and a final-release hook.
#pragma once

#include <new>
#include <tuple>
#include <type_traits>
#include <objbase.h>

#include "comserver/Module.h"
#include "winsupport/ComPtr.h"

namespace comserver {

// Marks an interface whose IDispatch half comes from the module's type
// library; see Dispatch.h.
template <typename Interface>
class Dual;

template <typename T>
struct InterfaceOf {
    using type = T;
};
template <typename T>
struct InterfaceOf<Dual<T>> {
    using type = T;
};

template <typename Derived, typename... Bases>
class ComObject : public Bases... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(FirstInterface());
        } else {
            (void)(FindInterface<Bases>(riid, ppv) || ...);
            if (!*ppv && riid == IID_IDispatch) {
                (void)(FindDispatch<Bases>(ppv) || ...);
            }
        }
        if (*ppv) {
            AddRef();
            return S_OK;
        }
        if (marshaler_ && riid == IID_IMarshal) {
            return marshaler_->QueryInterface(riid, ppv);
        }
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return static_cast<ULONG>(::InterlockedIncrement(&references_));
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = ::InterlockedDecrement(&references_);
        if (left == 0) {
            // Keeps the object alive while the hook runs.
            references_ = 1;
            static_cast<Derived*>(this)->FinalRelease();
            delete static_cast<Derived*>(this);
        }
        return static_cast<ULONG>(left);
    }

    // Creates an object and hands out the requested interface; the object is
    // gone again if FinalConstruct or the query fails.
    static HRESULT CreateInstance(REFIID riid, void** ppv)
    {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        Derived* object = new (std::nothrow) Derived();
        if (!object) {
            return E_OUTOFMEMORY;
        }
        object->AddRef();
        HRESULT hr = object->FinalConstruct();
        if (SUCCEEDED(hr)) {
            hr = object->QueryInterface(riid, ppv);
        }
        object->Release();
        return hr;
    }

    // Hooks for the derived class: setup that can fail, and clean-up that runs
    // on the final release before destruction.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() noexcept {}

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

    // Lets the object's pointers be used from any apartment of the process.
    HRESULT AggregateFreeThreadedMarshaler() noexcept
    {
        return ::CoCreateFreeThreadedMarshaler(static_cast<IUnknown*>(FirstInterface()),
                                               marshaler_.Put());
    }

private:
    using First = std::tuple_element_t<0, std::tuple<Bases...>>;

    First* FirstInterface() noexcept { return static_cast<First*>(this); }

    template <typename Base>
    bool FindInterface(REFIID riid, void** ppv) noexcept
    {
        using Interface = typename InterfaceOf<Base>::type;
        if (riid == __uuidof(Interface)) {
            *ppv = static_cast<Interface*>(static_cast<Base*>(this));
            return true;
        }
        return false;
    }

    template <typename Base>
    bool FindDispatch(void** ppv) noexcept
    {
        using Interface = typename InterfaceOf<Base>::type;
        if constexpr (std::is_base_of_v<IDispatch, Interface>) {
            *ppv = static_cast<IDispatch*>(static_cast<Interface*>(static_cast<Base*>(this)));
            return true;
        } else {
            return false;
        }
    }

    LONG references_ = 0;
    ModuleLock moduleLock_;
    winsupport::ComPtr<IUnknown> marshaler_;
};

} // namespace comserver
