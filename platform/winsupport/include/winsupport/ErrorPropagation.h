// A small, orthogonal family for passing a failure on, in place of
// hand-written `if (FAILED(hr))` blocks and `if (SUCCEEDED(hr)) hr = ...`
// ladders. Returning needs a macro (only a macro can leave the caller); each
// evaluates its argument once.
//
//   RETURN_IF_FAILED(hr)           return hr when it failed
//   RETURN_HR_IF(hr, condition)    return hr when the condition holds
//   RETURN_LAST_ERROR_IF(failed)   return the thread's last error as an HRESULT
//                                  when a Win32 call reported failure
//   ThrowIfFailed<E>(hr, text)     throw E(hr, text) when hr failed
//
// E is an exception type constructed from an HRESULT and a text, such as the
// layer's own documented exception; HResultError serves where there is none.
#pragma once

#include <string>
#include <utility>

#include <windows.h>

namespace winsupport {

// A failed HRESULT and what failed.
class HResultError {
public:
    HResultError(HRESULT code, std::string text) : code_(code), text_(std::move(text)) {}
    HRESULT Code() const noexcept { return code_; }
    std::string Text() const { return text_; }

private:
    HRESULT code_;
    std::string text_;
};

// The thread's last error as an HRESULT; E_FAIL when the failed call set none.
inline HRESULT HResultFromLastError() noexcept
{
    const DWORD error = ::GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// The text becomes a string only when it is thrown.
template <typename Exception = HResultError> void ThrowIfFailed(HRESULT hr, const char* text = "")
{
    if (FAILED(hr)) {
        throw Exception(hr, std::string(text));
    }
}

} // namespace winsupport

#define RETURN_IF_FAILED(expression)                                                               \
    do {                                                                                           \
        const HRESULT returnIfFailedResult_ = (expression);                                        \
        if (FAILED(returnIfFailedResult_)) {                                                       \
            return returnIfFailedResult_;                                                          \
        }                                                                                          \
    } while (false)

#define RETURN_HR_IF(hr, condition)                                                                \
    do {                                                                                           \
        if (condition) {                                                                           \
            return (hr);                                                                           \
        }                                                                                          \
    } while (false)

#define RETURN_LAST_ERROR_IF(failed)                                                               \
    do {                                                                                           \
        if (failed) {                                                                              \
            return ::winsupport::HResultFromLastError();                                           \
        }                                                                                          \
    } while (false)
