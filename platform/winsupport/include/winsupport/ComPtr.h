// Owning COM interface pointer: one reference, released on destruction.
#pragma once

#include <cstddef>
#include <utility>
#include <unknwn.h>

namespace winsupport {

template <typename T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference to an interface the caller keeps owning.
    explicit ComPtr(T* p) noexcept : p_(p)
    {
        if (p_) {
            p_->AddRef();
        }
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Adopts a reference the caller already holds (from a creation call).
    static ComPtr Adopt(T* p) noexcept
    {
        ComPtr result;
        result.p_ = p;
        return result;
    }

    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    void Reset() noexcept
    {
        if (T* old = std::exchange(p_, nullptr)) {
            old->Release();
        }
    }
    T* Detach() noexcept { return std::exchange(p_, nullptr); }

    // For calls that return an interface through an out-parameter.
    T** Put() noexcept
    {
        Reset();
        return &p_;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

    // Hands out a new reference, as an interface method's out-parameter does.
    T* CopyOut() const noexcept
    {
        if (p_) {
            p_->AddRef();
        }
        return p_;
    }

    // QueryInterface for another interface of the same object.
    template <typename U>
    HRESULT As(ComPtr<U>& out) const noexcept
    {
        if (!p_) {
            out.Reset();
            return E_POINTER;
        }
        return p_->QueryInterface(__uuidof(U), out.PutVoid());
    }

private:
    T* p_ = nullptr;
};

// QueryInterface on any interface pointer, null-safe.
template <typename U>
HRESULT QueryTo(IUnknown* from, ComPtr<U>& out) noexcept
{
    if (!from) {
        out.Reset();
        return E_POINTER;
    }
    return from->QueryInterface(__uuidof(U), out.PutVoid());
}

} // namespace winsupport
