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

// The description the last failed call on this thread left in the error
// object; empty when it left none. The object is taken (cleared).
inline std::string TakeErrorDescription()
{
    ComPtr<IErrorInfo> error;
    Bstr description;
    if (::GetErrorInfo(0, error.Put()) == S_OK && error) {
        error->GetDescription(description.Put());
    }
    return description.ToString();
}

// ---- Exceptions passed on as failures ---------------------------------------------
//
// A method of another module may stand for an exception of the callee's own
// kind (the pod link's CZelmException): it answers the exception's code and
// leaves an error object that also carries the code and the exact text. The
// caller's proxy raises the same exception again (ThrowIfPassed), so code
// above it sees what it saw when the exception itself crossed the method, and
// nothing but an HRESULT ever leaves a method.

// What marks such an error object, with the exception's own code and text
// (comserver::SetPassedException makes it). In-process only: the text lives
// as long as the object.
struct IPassedException : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Code() = 0;
    virtual const char* STDMETHODCALLTYPE Text() = 0;
};

// {5E0C2B71-94A3-4F0E-8B6D-2C17A9E4D3F0}
inline constexpr IID kPassedExceptionId = {
    0x5e0c2b71, 0x94a3, 0x4f0e, {0x8b, 0x6d, 0x2c, 0x17, 0xa9, 0xe4, 0xd3, 0xf0}};

// Whether the failure `hr` of the call just made stands for an exception
// (IPassedException); its text then, and the error object is taken off the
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
