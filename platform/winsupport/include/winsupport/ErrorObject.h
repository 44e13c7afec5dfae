// The calling thread's COM error object: what a failed call tells its client
// beside the code. A vtable client reads it with GetErrorInfo once the
// object's ISupportErrorInfo says the interface sets it; under
// IDispatch::Invoke its description reaches the client in EXCEPINFO, which a
// script shows as Err.Description.
#pragma once

#include <string>
#include <utility>
#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"

namespace winsupport {

// Clears it, so that a client never reads the description of an older call.
inline void ClearErrorObject() noexcept
{
    ::SetErrorInfo(0, nullptr);
}

// Describes the failure of a call on interface `iid`: `text` becomes the
// description and `source` (a ProgID; may be empty) the source.
inline void SetErrorObject(REFIID iid, const std::string& source, const std::string& text) noexcept
{
    try {
        ComPtr<ICreateErrorInfo> made;
        ComPtr<IErrorInfo> error;
        if (FAILED(::CreateErrorInfo(made.Put())) || FAILED(made.As(error))) {
            ClearErrorObject();
            return;
        }
        const Bstr description(text);
        const Bstr from(source);
        made->SetGUID(iid);
        made->SetDescription(description.Get());
        made->SetSource(from.Get());
        ::SetErrorInfo(0, error.Get());
    } catch (...) {
        ClearErrorObject(); // no description rather than a stale one
    }
}

// ---- Exceptions passed on as failures ---------------------------------------------
//
// A method of another module may stand for an exception of the callee's own
// kind (the pod link's CZelmException): it answers the exception's code and
// leaves an error object that also carries the code and the exact text. The
// caller's proxy raises the same exception again (ThrowIfPassed), so code
// above it sees what it saw when the exception itself crossed the method, and
// nothing but an HRESULT ever leaves a method.

// What marks such an error object, with the exception's own code and text.
// In-process only: the text lives as long as the object.
struct IPassedException : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Code() = 0;
    virtual const char* STDMETHODCALLTYPE Text() = 0;
};

// {5E0C2B71-94A3-4F0E-8B6D-2C17A9E4D3F0}
inline constexpr IID kPassedExceptionId = {
    0x5e0c2b71, 0x94a3, 0x4f0e, {0x8b, 0x6d, 0x2c, 0x17, 0xa9, 0xe4, 0xd3, 0xf0}};

namespace detail {

class PassedExceptionInfo final : public IErrorInfo, public IPassedException {
public:
    PassedExceptionInfo(REFIID iid, const std::string& source, const std::string& description,
                        HRESULT code, std::string text)
        : iid_(iid), source_(source), description_(description), code_(code), text_(std::move(text))
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
            *ppv = static_cast<IErrorInfo*>(this);
        } else if (riid == kPassedExceptionId) {
            *ppv = static_cast<IPassedException*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return static_cast<ULONG>(::InterlockedIncrement(&references_));
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = ::InterlockedDecrement(&references_);
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override
    {
        if (!guid) {
            return E_INVALIDARG;
        }
        *guid = iid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) override { return Copy(source_, source); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override
    {
        return Copy(description_, description);
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* file) override
    {
        if (!file) {
            return E_INVALIDARG;
        }
        *file = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) override
    {
        if (!context) {
            return E_INVALIDARG;
        }
        *context = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Code() override { return code_; }
    const char* STDMETHODCALLTYPE Text() override { return text_.c_str(); }

private:
    ~PassedExceptionInfo() = default;

    static HRESULT Copy(const Bstr& from, BSTR* to)
    {
        if (!to) {
            return E_INVALIDARG;
        }
        *to = from.Get() ? ::SysAllocStringLen(from.Get(), ::SysStringLen(from.Get())) : nullptr;
        return !from.Get() || *to ? S_OK : E_OUTOFMEMORY;
    }

    LONG references_ = 1;
    GUID iid_;
    Bstr source_;
    Bstr description_;
    HRESULT code_;
    std::string text_;
};

} // namespace detail

// Describes the failure of a call on interface `iid` that stands for an
// exception with `code` and `text`; `description` is what a client shows.
inline void SetPassedException(REFIID iid, const std::string& source,
                               const std::string& description, HRESULT code,
                               const std::string& text) noexcept
{
    try {
        auto* error = new detail::PassedExceptionInfo(iid, source, description, code, text);
        ::SetErrorInfo(0, static_cast<IErrorInfo*>(error));
        error->Release();
    } catch (...) {
        ClearErrorObject();
    }
}

// Whether the failure `hr` of the call just made stands for an exception
// (SetPassedException); its text then, and the error object is taken off the
// thread. Any other error object stays for the caller.
inline bool TakePassedException(HRESULT hr, std::string& text) noexcept
{
    if (SUCCEEDED(hr)) {
        return false;
    }
    ComPtr<IErrorInfo> error;
    if (::GetErrorInfo(0, error.Put()) != S_OK || !error) {
        return false;
    }
    IPassedException* passed = nullptr;
    if (SUCCEEDED(error->QueryInterface(kPassedExceptionId, reinterpret_cast<void**>(&passed))) &&
        passed) {
        const bool same = passed->Code() == hr;
        bool taken = false;
        if (same) {
            try {
                text = passed->Text();
                taken = true;
            } catch (...) {
                taken = false;
            }
        }
        passed->Release();
        if (taken) {
            return true;
        }
    }
    ::SetErrorInfo(0, error.Get()); // not ours to take
    return false;
}

// Answers `hr`, or raises the exception of kind E (constructed from a code
// and a text) that the failed call stands for.
template <typename E> HRESULT ThrowIfPassed(HRESULT hr)
{
    std::string text;
    if (TakePassedException(hr, text)) {
        throw E(hr, std::move(text));
    }
    return hr;
}

} // namespace winsupport
