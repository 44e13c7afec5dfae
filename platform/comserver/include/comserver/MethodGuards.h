// How a server's COM methods treat exceptions: every method body runs through
// one of these guards, so that under IDispatch::Invoke the outermost method
// of the server is the one that answers for an exception (see DispatchGuard).
// A guard that a method's own callee runs lets the exception pass on to the
// method that decides.
#pragma once

#include <utility>

#include "comserver/Dispatch.h"

namespace comserver {

// Methods that let exceptions of the Known types pass to their in-process
// callers; a dispatch client gets DISP_E_EXCEPTION with the exception's code
// and text. Any other exception is answered with CodeOfCurrentException().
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

} // namespace comserver
