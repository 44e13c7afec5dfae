// The calling thread's COM error object: what a failed call tells its client
// beside the code. A vtable client reads it with GetErrorInfo once the
// object's ISupportErrorInfo says the interface sets it; under
// IDispatch::Invoke its description reaches the client in EXCEPINFO, which a
// script shows as Err.Description.
#pragma once

#include <string>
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

} // namespace winsupport
