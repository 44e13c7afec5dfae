// Owning VARIANT: cleared (and what it holds released) on destruction.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace winsupport {

class Variant {
public:
    Variant() noexcept { ::VariantInit(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { ::VariantClear(&v_); }

    VARIANT* Get() noexcept { return &v_; }
    const VARIANT* Get() const noexcept { return &v_; }
    VARIANT* operator->() noexcept { return &v_; }
    const VARIANT* operator->() const noexcept { return &v_; }

    void Clear() noexcept { ::VariantClear(&v_); }
    // Hands the contents to the caller, leaving this empty.
    VARIANT Detach() noexcept
    {
        VARIANT out = v_;
        ::VariantInit(&v_);
        return out;
    }

private:
    VARIANT v_;
};

} // namespace winsupport
