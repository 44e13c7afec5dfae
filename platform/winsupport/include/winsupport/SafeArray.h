// Owning SAFEARRAY, and the conversions between byte blocks and the
// VARIANT-held arrays that carry them across COM.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>
#include <windows.h>
#include <oleauto.h>

namespace winsupport {

class SafeArray {
public:
    SafeArray() noexcept = default;
    explicit SafeArray(SAFEARRAY* array) noexcept : array_(array) {}
    SafeArray(SafeArray&& other) noexcept : array_(std::exchange(other.array_, nullptr)) {}
    SafeArray& operator=(SafeArray&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Detach());
        }
        return *this;
    }
    SafeArray(const SafeArray&) = delete;
    SafeArray& operator=(const SafeArray&) = delete;
    ~SafeArray() { Reset(); }

    SAFEARRAY* Get() const noexcept { return array_; }
    SAFEARRAY* Detach() noexcept { return std::exchange(array_, nullptr); }
    void Reset(SAFEARRAY* array = nullptr) noexcept
    {
        if (SAFEARRAY* old = std::exchange(array_, array)) {
            ::SafeArrayDestroy(old);
        }
    }

    // A new one-dimensional array, lower bound 0, holding a copy of the
    // elements; empty on allocation failure.
    template <typename T>
    static SafeArray FromVector(VARTYPE type, const std::vector<T>& items)
    {
        SafeArray result(::SafeArrayCreateVector(type, 0, static_cast<ULONG>(items.size())));
        if (result.array_ && !items.empty()) {
            void* data = nullptr;
            if (SUCCEEDED(::SafeArrayAccessData(result.array_, &data))) {
                std::memcpy(data, items.data(), items.size() * sizeof(T));
                ::SafeArrayUnaccessData(result.array_);
            }
        }
        return result;
    }

    static SafeArray FromBytes(const std::vector<unsigned char>& bytes)
    {
        return FromVector(VT_UI1, bytes);
    }

private:
    SAFEARRAY* array_ = nullptr;
};

// Keeps an array's data locked and addressable for a scope.
class SafeArrayDataLock {
public:
    explicit SafeArrayDataLock(SAFEARRAY* array) noexcept : array_(array)
    {
        if (!array_ || FAILED(::SafeArrayAccessData(array_, &data_))) {
            array_ = nullptr;
            data_ = nullptr;
        }
    }
    SafeArrayDataLock(const SafeArrayDataLock&) = delete;
    SafeArrayDataLock& operator=(const SafeArrayDataLock&) = delete;
    ~SafeArrayDataLock()
    {
        if (array_) {
            ::SafeArrayUnaccessData(array_);
        }
    }
    bool Locked() const noexcept { return array_ != nullptr; }
    void* Data() const noexcept { return data_; }

private:
    SAFEARRAY* array_ = nullptr;
    void* data_ = nullptr;
};

// The array a VARIANT holds, looking through one by-reference level (a
// script's by-reference argument); null when it holds no array.
inline SAFEARRAY* ArrayOf(const VARIANT* v) noexcept
{
    if (v && v->vt == (VT_BYREF | VT_VARIANT)) {
        v = v->pvarVal;
    }
    if (!v || !(v->vt & VT_ARRAY)) {
        return nullptr;
    }
    if (v->vt & VT_BYREF) {
        return v->pparray ? *v->pparray : nullptr;
    }
    return v->parray;
}

// The element type of the array a VARIANT holds (VT_EMPTY when none).
inline VARTYPE ElementTypeOf(const VARIANT* v) noexcept
{
    if (v && v->vt == (VT_BYREF | VT_VARIANT)) {
        v = v->pvarVal;
    }
    return v && (v->vt & VT_ARRAY) ? static_cast<VARTYPE>(v->vt & VT_TYPEMASK) : VARTYPE(VT_EMPTY);
}

namespace detail {

// An element of a script's VARIANT array as an integer, when it is a whole
// number of a numeric type.
inline bool WholeNumber(const VARIANT& element, long long& value) noexcept
{
    switch (element.vt) {
    case VT_I1: value = element.cVal; return true;
    case VT_UI1: value = element.bVal; return true;
    case VT_I2: value = element.iVal; return true;
    case VT_UI2: value = element.uiVal; return true;
    case VT_I4: value = element.lVal; return true;
    case VT_UI4: value = element.ulVal; return true;
    case VT_INT: value = element.intVal; return true;
    case VT_UINT: value = element.uintVal; return true;
    case VT_I8: value = element.llVal; return true;
    case VT_UI8:
        if (element.ullVal > 0x7FFFFFFFFFFFFFFFull) {
            return false;
        }
        value = static_cast<long long>(element.ullVal);
        return true;
    case VT_R4:
    case VT_R8: {
        const double d = element.vt == VT_R4 ? element.fltVal : element.dblVal;
        if (!(d >= -1e18 && d <= 1e18) || static_cast<double>(static_cast<long long>(d)) != d) {
            return false;
        }
        value = static_cast<long long>(d);
        return true;
    }
    default:
        return false;
    }
}

// Arrays of bytes are VT_UI1 or VT_I1, arrays of 16-bit values VT_UI2 or VT_I2.
template <typename T>
constexpr bool IsPlainElement(VARTYPE type) noexcept
{
    if constexpr (sizeof(T) == 1) {
        return type == VT_UI1 || type == VT_I1;
    } else {
        return type == VT_UI2 || type == VT_I2;
    }
}

template <typename T>
HRESULT ReadArray(const VARIANT* v, std::vector<T>& out) noexcept
{
    SAFEARRAY* array = ArrayOf(v);
    if (!array || ::SafeArrayGetDim(array) != 1) {
        return E_INVALIDARG;
    }
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(::SafeArrayGetUBound(array, 1, &upper))) {
        return E_INVALIDARG;
    }
    const size_t count = upper >= lower ? static_cast<size_t>(upper - lower) + 1 : 0;
    const VARTYPE type = ElementTypeOf(v);
    std::vector<T> items;
    try {
        items.resize(count);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (count == 0) {
        out = std::move(items);
        return S_OK;
    }
    SafeArrayDataLock lock(array);
    if (!lock.Locked()) {
        return E_INVALIDARG;
    }
    if (type == VT_VARIANT && ::SafeArrayGetElemsize(array) == sizeof(VARIANT)) {
        const auto* elements = static_cast<const VARIANT*>(lock.Data());
        for (size_t i = 0; i < count; ++i) {
            const VARIANT* element = &elements[i];
            if (element->vt == (VT_BYREF | VT_VARIANT) && element->pvarVal) {
                element = element->pvarVal;
            }
            long long value = 0;
            if (!WholeNumber(*element, value) || value < 0 ||
                value > static_cast<long long>(T(~T(0)))) {
                return E_INVALIDARG;
            }
            items[i] = static_cast<T>(value);
        }
    } else if (IsPlainElement<T>(type) && ::SafeArrayGetElemsize(array) == sizeof(T)) {
        std::memcpy(items.data(), lock.Data(), count * sizeof(T));
    } else {
        return E_INVALIDARG;
    }
    out = std::move(items);
    return S_OK;
}

} // namespace detail

// Copies a VARIANT-held one-dimensional array of 1-byte elements, or a
// script's VARIANT array of whole numbers 0-255, into bytes. Anything else
// gives E_INVALIDARG and leaves the output untouched. The caller's array is
// never changed or freed.
inline HRESULT ReadByteArray(const VARIANT* v, std::vector<unsigned char>& out) noexcept
{
    return detail::ReadArray(v, out);
}

// The same for 16-bit values: 2-byte elements, or whole numbers 0-65535.
inline HRESULT ReadUShortArray(const VARIANT* v, std::vector<std::uint16_t>& out) noexcept
{
    return detail::ReadArray(v, out);
}

// Stores a new VT_ARRAY|VT_UI1 array with the bytes in *v, replacing (not
// freeing) what it held: a caller's array stays the caller's.
inline HRESULT StoreByteArray(VARIANT* v, const std::vector<unsigned char>& bytes) noexcept
{
    if (!v) {
        return E_POINTER;
    }
    try {
        SafeArray array = SafeArray::FromBytes(bytes);
        if (!array.Get()) {
            return E_OUTOFMEMORY;
        }
        VariantInit(v);
        v->vt = VT_ARRAY | VT_UI1;
        v->parray = array.Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace winsupport
