// Base of the scripted COM test objects: a reference counter that the tests
// read (the object lives on the test's stack and is never deleted by Release),
// QueryInterface for IUnknown, IDispatch and the one interface, and an
// IDispatch half that proxies never use.
#pragma once

#include <gtest/gtest.h>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oaidl.h>

template <typename Interface> class TestComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(Interface)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        if (references_ <= 1) {
            ADD_FAILURE() << "released more often than referenced";
        }
        return static_cast<ULONG>(--references_);
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }

    // References beyond the test's own.
    long ExtraReferences() const noexcept { return references_ - 1; }

private:
    long references_ = 1; // the test's own
};

// Puts an interface pointer into an IUnknown** output with a reference added,
// as a method that hands out a pointer must.
inline HRESULT HandOut(IUnknown* object, IUnknown** out)
{
    object->AddRef();
    *out = object;
    return S_OK;
}
