// Parameters of the server's COM methods: the BSTRs that come in are kept as
// the objects' own text, the texts and bytes they answer go out as BSTRs and
// byte arrays, and the objects they hand out go with a reference of the
// caller's own.
#pragma once

#include <string>
#include <vector>

#include <winsupport/Bstr.h>
#include <winsupport/VariantArrays.h>

#include <comserver/ErrorObject.h>
#include <comserver/MethodGuards.h>

namespace methodparameters {

// Stores a copy of `text` in a BSTR out-parameter; E_OUTOFMEMORY when the
// copy cannot be made.
inline HRESULT PutText(BSTR* out, const std::string& text)
{
    *out = winsupport::Bstr::FromText(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Stores a copy of `bytes` in a VARIANT out-parameter; answers `answer`,
// the call's own, unless the copy cannot be made.
inline HRESULT PutBytes(VARIANT* out, const std::vector<unsigned char>& bytes, HRESULT answer)
{
    const HRESULT stored = winsupport::StoreByteArray(out, bytes);
    return FAILED(stored) ? stored : answer;
}

// The whole body of a method that answers a text it keeps.
inline HRESULT AnswerText(BSTR* out, const std::string& text)
{
    if (!out) {
        return E_POINTER;
    }
    return comserver::Contained([&] { return PutText(out, text); });
}

// The whole body of a method that keeps the text it is given.
inline HRESULT KeepText(std::string& kept, BSTR text)
{
    return comserver::Contained([&] {
        kept = winsupport::Bstr::ToText(text);
        return S_OK;
    });
}

// The same for an object's last-error text.
inline HRESULT KeepText(comserver::ErrorText& kept, BSTR text)
{
    return comserver::Contained([&] {
        kept = winsupport::Bstr::ToText(text);
        return S_OK;
    });
}

// The whole body of a method that hands out an object it holds: null and
// E_FAIL when it holds none.
inline HRESULT HandOutObject(IUnknown* object, IUnknown** out)
{
    if (!out) {
        return E_POINTER;
    }
    *out = object;
    if (!object) {
        return E_FAIL;
    }
    // The caller gets its own reference, as COM requires.
    object->AddRef();
    return S_OK;
}

} // namespace methodparameters
