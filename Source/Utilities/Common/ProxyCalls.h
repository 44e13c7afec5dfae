// What the client proxies share: the creation counters, the string getter and
// giving back the reference that a pointer-handing method adds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <winsupport/Bstr.h>

namespace proxycalls {

// The next creation number of a proxy class (the first is 1).
inline std::int32_t NextNumber(std::atomic<std::int32_t>& counter) noexcept
{
    return ++counter;
}

// Calls a method that writes a BSTR through a `BSTR*`; the text is set from
// whatever it wrote, whatever it answered (nothing written: empty text).
template <typename Call> HRESULT GetText(std::string& text, Call&& call)
{
    winsupport::Bstr written;
    const HRESULT hr = call(written.Put());
    text = written.ToString();
    return hr;
}

// The methods that hand out an interface pointer add a reference to it, as COM
// requires; the proxies give it back at once, so the pointer stays borrowed from
// its owner, as the code above the proxies expects.
inline void ReturnReference(HRESULT hr, IUnknown* pointer) noexcept
{
    if (SUCCEEDED(hr) && pointer) {
        pointer->Release();
    }
}

} // namespace proxycalls
