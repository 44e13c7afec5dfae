// The base of a client proxy: the one interface pointer the proxy calls
// through, either owned (a reference of the proxy's own, released with it) or
// borrowed (the owner outlives the proxy, which releases nothing).
#pragma once

#include <windows.h>

#include <objbase.h>

namespace winsupport {

template <typename T> class ComProxy {
public:
    ComProxy(const ComProxy&) = delete;
    ComProxy& operator=(const ComProxy&) = delete;

    // Null while the proxy holds no interface.
    T* Interface() const noexcept { return interface_; }

protected:
    struct Borrowed {};

    // Creates the object by class id as an in-process server; none when that
    // fails.
    explicit ComProxy(REFCLSID classId) noexcept
    {
        if (FAILED(::CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, __uuidof(T),
                                      reinterpret_cast<void**>(&interface_)))) {
            interface_ = nullptr;
        }
    }
    // Queries the interface from `unknown`, which is not kept; null gives none.
    explicit ComProxy(IUnknown* unknown) noexcept
    {
        if (!unknown ||
            FAILED(unknown->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&interface_)))) {
            interface_ = nullptr;
        }
    }
    // Borrows `object` without a reference.
    ComProxy(T* object, Borrowed) noexcept : interface_(object), owned_(false) {}

    ~ComProxy()
    {
        if (owned_ && interface_) {
            interface_->Release();
        }
    }

private:
    T* interface_ = nullptr;
    bool owned_ = true;
};

} // namespace winsupport
