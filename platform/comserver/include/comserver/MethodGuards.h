// How a server's COM methods treat exceptions: every method body runs through
// one of these guards, so that nothing but an HRESULT ever leaves a method.
// Under IDispatch::Invoke the outermost method of the server is the one that
// answers for an exception (see DispatchGuard); a method that a method calls
// answers its exception's code and passes its text on in the error object,
// which the caller's proxy turns back into the exception (ThrowIfPassed).
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "comserver/ComObject.h"
#include "comserver/Dispatch.h"
#include "comserver/ErrorObject.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorObject.h"

namespace comserver {

// Methods that pass exceptions of the Known types on to their callers as their
// code, with the exception's code and text in the error object (an in-process
// proxy raises it again); a dispatch client gets DISP_E_EXCEPTION with the
// exception's code and text. Any other exception is answered with
// CodeOfCurrentException().
template <typename... Known, typename Body> HRESULT PassThrough(Body&& body)
{
    return DispatchGuard<Known...>(std::forward<Body>(body));
}

// Methods that answer every exception with one code of their own.
template <typename Body> HRESULT Catching(HRESULT code, Body&& body)
{
    return DispatchGuard<>([&]() -> HRESULT {
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            return code;
        }
    });
}

// Methods that let nothing escape: every exception is answered with
// CodeOfCurrentException().
template <typename Body> HRESULT Contained(Body&& body)
{
    return DispatchGuard<>(std::forward<Body>(body));
}

// Base of a server class whose failures say what happened: it answers
// ISupportErrorInfo for `Interface`, and its methods run through the guards
// above as members of this base (in a method of the class an unqualified
// `Contained(...)` is the member), which set the COM error object when the
// method fails and clear it when it succeeds. The description is, in this
// order: the text of a Known exception, the object's last-error text when
// this call wrote it, the class's text for the code, the description an
// object it called left, or the code itself; a system code (E_FAIL,
// E_INVALIDARG, ...) with nothing more to say keeps the client's own text.
//
// Derived provides `static constexpr const char kErrorSource[]` (its ProgID)
// and may hide `LastErrorText()` and `CodeText(code)`.
template <typename Derived, typename Interface>
class DescribedFailures : public ISupportErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override
    {
        return riid == __uuidof(Interface) ? S_OK : S_FALSE;
    }

    // The object's last-error text, if it keeps one.
    const ErrorText* LastErrorText() const noexcept { return nullptr; }
    // What a code means when the failing call left no text; empty if nothing
    // more than the code can be said.
    std::string CodeText(HRESULT) const { return {}; }

protected:
    template <typename... Known, typename Body> HRESULT PassThrough(Body&& body)
    {
        return Described([&](detail::CaughtException& caught) {
            return DispatchGuard<Known...>(std::forward<Body>(body), &caught);
        });
    }

    template <typename Body> HRESULT Catching(HRESULT code, Body&& body)
    {
        return Described([&](detail::CaughtException&) {
            return comserver::Catching(code, std::forward<Body>(body));
        });
    }

    template <typename Body> HRESULT Contained(Body&& body)
    {
        return Described([&](detail::CaughtException&) {
            return DispatchGuard<>(std::forward<Body>(body));
        });
    }

private:
    const Derived& Self() const noexcept { return static_cast<const Derived&>(*this); }

    template <typename Run> HRESULT Described(Run&& run)
    {
        const ErrorText* own = Self().LastErrorText();
        const unsigned long writes = own ? own->Writes() : 0;
        // What the error object holds when the body ends is then this call's.
        winsupport::ClearErrorObject();
        detail::CaughtException caught;
        // The guards let nothing escape.
        const HRESULT hr = run(caught);
        if (SUCCEEDED(hr)) {
            winsupport::ClearErrorObject();
        } else {
            Describe(hr, caught, own, writes);
        }
        return hr;
    }

    // The description an object this call called left, if any.
    static std::string CalleesDescription();

    static bool IsSystemCode(HRESULT code) noexcept
    {
        return HRESULT_FACILITY(code) == FACILITY_NULL || HRESULT_FACILITY(code) == FACILITY_WIN32;
    }

    void Describe(HRESULT code, const detail::CaughtException& caught, const ErrorText* own,
                  unsigned long writes) const noexcept
    {
        try {
            std::string text = caught.caught ? caught.text : std::string();
            if (text.empty() && own && own->Writes() != writes) {
                text = own->Text();
            }
            if (text.empty()) {
                text = Self().CodeText(code);
            }
            if (text.empty()) {
                text = CalleesDescription();
            }
            if (text.empty() && IsSystemCode(code) && !caught.caught) {
                // The client's own text for a system code (E_INVALIDARG, ...)
                // is right, and a script keeps the error number it maps to.
                winsupport::ClearErrorObject();
                return;
            }
            if (text.empty()) {
                char failed[64];
                std::snprintf(failed, sizeof failed, "%s failed (0x%08lX)", Derived::kErrorSource,
                              static_cast<unsigned long>(code));
                text = failed;
            }
            if (caught.caught) {
                // An exception answered: the caller's proxy raises it again.
                SetPassedException(__uuidof(Interface), Derived::kErrorSource, text,
                                               caught.code, caught.text);
                return;
            }
            winsupport::SetErrorObject(__uuidof(Interface), Derived::kErrorSource, text);
        } catch (...) {
            winsupport::ClearErrorObject();
        }
    }
};

template <typename Derived, typename Interface>
std::string DescribedFailures<Derived, Interface>::CalleesDescription()
{
    winsupport::ComPtr<IErrorInfo> error;
    winsupport::Bstr description;
    if (::GetErrorInfo(0, error.Put()) == S_OK && error) {
        error->GetDescription(description.Put());
    }
    return description.ToString();
}

template <typename Derived, typename Interface>
struct InterfaceOf<DescribedFailures<Derived, Interface>> {
    using type = ISupportErrorInfo;
};

} // namespace comserver
