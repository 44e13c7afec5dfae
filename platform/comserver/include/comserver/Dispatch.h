// Dual interfaces: the IDispatch half of an interface, served from the type
// library that is resource 1 of the server's DLL.
//
// Scripts pass every variable by reference as a VARIANT. Where a method's
// parameter is a typed out-pointer (BSTR*, long*, unsigned char*, an
// interface), Invoke hands the method a temporary of the declared type and
// copies the result back into the script's VARIANT. Where the parameter is a
// VARIANT*, the method sees the variable's value; a value it puts in its
// place replaces the variable's, and what the variable held before is freed
// here (the method itself never frees what a caller passes, as COM's rule for
// out-parameters has it for vtable callers), except behind a parameter marked
// [in, out], where the method frees what it replaces, as COM's rule has it.
//
// A value where a method gives one back (any pointer not marked [in] alone):
// a script's "f (x)", a literal, every JScript argument. The method then
// works on a private copy that is dropped after the call; the caller's text,
// array or object is never freed or released.
//
// A method that fails leaves its description in the thread's COM error
// object (DescribedFailures in MethodGuards.h); Invoke hands it on in
// EXCEPINFO, which a script shows as Err.Description.
//
// Exceptions: a method that answers for C++ exceptions of its callees' kind
// wraps its body in DispatchGuard. No exception ever leaves a method. When
// Invoke called the method, Invoke answers DISP_E_EXCEPTION with the code and
// text in EXCEPINFO; a vtable caller gets the code, and the error object
// carries the exception's code and text for an in-process proxy to raise it
// again (winsupport::ThrowIfPassed). Every other exception is answered with
// a code.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <oaidl.h>

#include "comserver/ErrorObject.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorPropagation.h"

namespace comserver {

namespace detail {

HRESULT GetTypeInfoFor(REFIID iid, ITypeInfo** info) noexcept;
HRESULT InvokeThroughTypeInfo(REFIID iid, IDispatch* self, DISPID member, WORD flags,
                              DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                              UINT* argError) noexcept;

// Whether Invoke is calling a method on this thread; the first guard to run
// takes the mark, so methods that the method itself calls let exceptions pass.
bool TakeDispatchMark() noexcept;
// An exception the guard caught, for Invoke to report.
void RecordDispatchException(HRESULT code, const std::string& text) noexcept;

// An exception of a Known type that a guard answered or let pass.
struct CaughtException {
    bool caught = false;
    HRESULT code = E_FAIL;
    std::string text;
};

} // namespace detail

template <typename Interface>
class Dual : public Interface {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (!count) {
            return E_POINTER;
        }
        *count = 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override
    {
        if (!info) {
            return E_POINTER;
        }
        *info = nullptr;
        if (index != 0) {
            return DISP_E_BADINDEX;
        }
        return detail::GetTypeInfoFor(__uuidof(Interface), info);
    }

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override
    {
        if (riid != IID_NULL) {
            return DISP_E_UNKNOWNINTERFACE;
        }
        winsupport::ComPtr<ITypeInfo> info;
        RETURN_IF_FAILED(detail::GetTypeInfoFor(__uuidof(Interface), info.Put()));
        return info->GetIDsOfNames(names, count, ids);
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                                     UINT* argError) override
    {
        if (riid != IID_NULL) {
            return DISP_E_UNKNOWNINTERFACE;
        }
        return detail::InvokeThroughTypeInfo(__uuidof(Interface), static_cast<Interface*>(this),
                                             member, flags, params, result, excepInfo, argError);
    }
};

// The HRESULT that stands for the exception being handled (call it only
// inside a catch block): E_OUTOFMEMORY for an allocation failure, E_INVALIDARG
// for a size or value that no container or conversion could take, E_FAIL for
// anything else.
HRESULT CodeOfCurrentException() noexcept;

// Runs a method body. An exception of one of the Known types (each with
// Code() and Text()) is answered with its code: inside Invoke it is reported
// with its code and text; to a vtable caller the error object passes them on
// (set here when no `caught` is given; else `caught` receives them and the
// caller describes the failure). Any other exception is answered with
// CodeOfCurrentException().
template <typename... Known, typename Body>
HRESULT DispatchGuard(Body&& body, detail::CaughtException* caught = nullptr)
{
    const bool dispatched = detail::TakeDispatchMark();
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        HRESULT code = E_FAIL;
        std::string text;
        const auto known = [&]<typename E>() {
            try {
                throw;
            } catch (const E& e) {
                code = e.Code();
                text = e.Text();
                return true;
            } catch (...) {
                return false;
            }
        };
        (void)known;
        bool isKnown = false;
        try {
            isKnown = (known.template operator()<Known>() || ...);
        } catch (...) {
            return CodeOfCurrentException(); // no memory for the text
        }
        if (!isKnown) {
            return CodeOfCurrentException();
        }
        if (SUCCEEDED(code)) {
            code = E_FAIL; // a failure is never answered as a success
        }
        if (dispatched) {
            detail::RecordDispatchException(code, text);
        } else if (!caught) {
            SetPassedException(GUID_NULL, std::string(), text, code, text);
        }
        if (caught) {
            caught->caught = true;
            caught->code = code;
            caught->text.swap(text); // no copy that could throw here
        }
        return code;
    }
}

} // namespace comserver
