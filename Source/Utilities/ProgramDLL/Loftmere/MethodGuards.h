// How the methods of the server's COM classes treat exceptions. Every method
// body runs through one of these guards, so that under IDispatch::Invoke the
// outermost method of the server is the one that answers for an exception
// (see comserver::DispatchGuard): a pod link exception that a nested method
// lets pass reaches the method that catches it, not Invoke.
#pragma once

#include <utility>

#include <comserver/Dispatch.h>

#include "ZelmException.h"

namespace methodguard {

// The pod link's exceptions pass to vtable callers; a dispatch client gets
// DISP_E_EXCEPTION with the exception's code. Any other exception is
// answered with its code (comserver::CodeOfCurrentException).
template <typename Body>
HRESULT PassThrough(Body&& body)
{
    return comserver::DispatchGuard<CZelmException>(std::forward<Body>(body));
}

// Every exception is answered with `code`.
template <typename Body>
HRESULT Catching(HRESULT code, Body&& body)
{
    return comserver::DispatchGuard<CZelmException>([&]() -> HRESULT {
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            return code;
        }
    });
}

// Methods that reach no pod: nothing may escape.
template <typename Body>
HRESULT Contained(Body&& body)
{
    return comserver::DispatchGuard<CZelmException>([&]() -> HRESULT {
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            return comserver::CodeOfCurrentException();
        }
    });
}

} // namespace methodguard
