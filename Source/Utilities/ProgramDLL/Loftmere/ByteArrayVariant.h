// A byte block as it crosses COM: a VARIANT holding a one-dimensional
// VT_UI1 SAFEARRAY, with a flag that says whether it may be used.
#pragma once

#include <vector>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oleauto.h>

#include <winsupport/Variant.h>

class ByteArrayVariant {
public:
    // A copy of the bytes; no bytes give an empty VARIANT, not valid.
    explicit ByteArrayVariant(const std::vector<unsigned char>& bytes);
    // A copy of `length` bytes; a length below 1 gives an empty VARIANT, not valid.
    ByteArrayVariant(const unsigned char* bytes, long length);
    // A copy of an incoming block, valid only when `in` is exactly
    // VT_ARRAY|VT_UI1 with a one-dimensional array; the caller's array stays
    // the caller's.
    explicit ByteArrayVariant(const VARIANT* in);
    // An empty VARIANT, valid, for a call to fill.
    static ByteArrayVariant ForOutput() { return ByteArrayVariant(Output{}); }

    ByteArrayVariant(const ByteArrayVariant&) = delete;
    ByteArrayVariant& operator=(const ByteArrayVariant&) = delete;

    VARIANT* Get() noexcept { return variant_.Get(); }
    const VARIANT* Get() const noexcept { return variant_.Get(); }
    bool IsValid() const noexcept { return valid_; }

    // Not valid: E_FAIL, `bytes` untouched. A one-dimensional VT_ARRAY|VT_UI1
    // array: `bytes` becomes its elements, S_OK. Anything else: `bytes` is
    // emptied, E_FAIL.
    HRESULT ToVector(std::vector<unsigned char>& bytes) const;

private:
    struct Output {};
    explicit ByteArrayVariant(Output) noexcept : valid_(true) {}
    void Store(const unsigned char* bytes, size_t count);

    winsupport::Variant variant_;
    bool valid_ = false;
};
