// Arrays in VARIANTs, the way byte blocks, address lists and name lists cross
// COM, in one place:
// - what a caller passes in: a one-dimensional array of the element type or a
//   script's VARIANT array of whole numbers, also by reference (ReadByteArray,
//   ReadUShortArray, ArrayElementCount);
// - what a peer answers: exactly the asked-for layout, checked before any
//   element is touched (Read...Elements);
// - what a method hands out: a new array in the caller's VARIANT, replacing
//   (never freeing) what it held, since that stays the caller's (Store...),
//   except in an [in, out] VARIANT, whose old value the method frees
//   (ReplaceByteArray);
// - ByteArrayVariant, a byte block that a call takes or fills.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oleauto.h>

#include "winsupport/Bstr.h"
#include "winsupport/SafeArray.h"
#include "winsupport/Variant.h"

namespace winsupport {

// ---- Arrays a caller passes in ------------------------------------------------------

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

// The element count of a one-dimensional array, as the array records it. Not
// from its upper bound less its lower bound: the platform's upper bound is a
// LONG, lower bound + count - 1, which wraps past 0x7FFFFFFF (lower bound
// 0x7FFFFFF8 and 16 elements give -0x7FFFFFF9), so such an array would read
// as empty. False for anything but one dimension. Every array that a caller
// passes in, and every array that a peer answers, is counted here.
inline bool OneDimensionalCount(SAFEARRAY* array, size_t& count) noexcept
{
    if (!array || ::SafeArrayGetDim(array) != 1) {
        return false;
    }
    count = array->rgsabound[0].cElements;
    return true;
}

// The element count of a one-dimensional array of any element type that a
// VARIANT holds; E_INVALIDARG for anything else.
inline HRESULT ArrayElementCount(const VARIANT* v, size_t& count) noexcept
{
    return OneDimensionalCount(ArrayOf(v), count) ? S_OK : E_INVALIDARG;
}

namespace detail {

// An element of a script's VARIANT array as an integer, when it is a whole
// number of a numeric type.
inline bool WholeNumber(const VARIANT& element, long long& value) noexcept
{
    switch (element.vt) {
    case VT_I1:
        value = element.cVal;
        return true;
    case VT_UI1:
        value = element.bVal;
        return true;
    case VT_I2:
        value = element.iVal;
        return true;
    case VT_UI2:
        value = element.uiVal;
        return true;
    case VT_I4:
        value = element.lVal;
        return true;
    case VT_UI4:
        value = element.ulVal;
        return true;
    case VT_INT:
        value = element.intVal;
        return true;
    case VT_UINT:
        value = element.uintVal;
        return true;
    case VT_I8:
        value = element.llVal;
        return true;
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
template <typename T> constexpr bool IsPlainElement(VARTYPE type) noexcept
{
    if constexpr (sizeof(T) == 1) {
        return type == VT_UI1 || type == VT_I1;
    } else {
        return type == VT_UI2 || type == VT_I2;
    }
}

template <typename T> HRESULT ReadArray(const VARIANT* v, std::vector<T>& out) noexcept
{
    SAFEARRAY* array = ArrayOf(v);
    size_t count = 0;
    if (!OneDimensionalCount(array, count)) {
        return E_INVALIDARG;
    }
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

// ---- Arrays a peer answers ----------------------------------------------------------

// The array of a VARIANT of type exactly VT_ARRAY|element, when the array
// exists, has one dimension and elements of `elementSize` bytes; else null.
inline SAFEARRAY* OneDimensionalArray(const VARIANT& v, VARTYPE element, UINT elementSize) noexcept
{
    if (v.vt != (VT_ARRAY | element) || !v.parray || ::SafeArrayGetDim(v.parray) != 1 ||
        ::SafeArrayGetElemsize(v.parray) != elementSize) {
        return nullptr;
    }
    return v.parray;
}

// Number of elements of a one-dimensional array.
inline size_t ElementCount(SAFEARRAY* array) noexcept
{
    size_t count = 0;
    return OneDimensionalCount(array, count) ? count : 0;
}

namespace detail {

// The array when `v` holds one of the element types, with `size`-byte elements.
inline SAFEARRAY* ArrayOfEither(const VARIANT& v, VARTYPE first, VARTYPE second, UINT size) noexcept
{
    if (SAFEARRAY* array = OneDimensionalArray(v, first, size)) {
        return array;
    }
    return OneDimensionalArray(v, second, size);
}

template <typename T> bool CopyElements(SAFEARRAY* array, std::vector<T>& out)
{
    if (!array) {
        return false;
    }
    std::vector<T> items(ElementCount(array));
    if (!items.empty()) {
        SafeArrayDataLock lock(array);
        if (!lock.Locked()) {
            return false;
        }
        std::memcpy(items.data(), lock.Data(), items.size() * sizeof(T));
    }
    out = std::move(items);
    return true;
}

} // namespace detail

// VT_ARRAY|VT_UI1: the bytes.
inline bool ReadByteElements(const VARIANT& v, std::vector<unsigned char>& out)
{
    return detail::CopyElements(OneDimensionalArray(v, VT_UI1, 1), out);
}

// VT_ARRAY|VT_I2 or VT_ARRAY|VT_UI2: the 16-bit values.
inline bool ReadShortElements(const VARIANT& v, std::vector<std::uint16_t>& out)
{
    return detail::CopyElements(detail::ArrayOfEither(v, VT_I2, VT_UI2, 2), out);
}

// VT_ARRAY|VT_I4 or VT_ARRAY|VT_UI4: the 32-bit values.
inline bool ReadLongElements(const VARIANT& v, std::vector<long>& out)
{
    static_assert(sizeof(long) == 4, "interface longs are 32-bit");
    return detail::CopyElements(detail::ArrayOfEither(v, VT_I4, VT_UI4, 4), out);
}

// VT_ARRAY|VT_BSTR, or VT_ARRAY|VT_VARIANT whose every element is a VT_BSTR:
// the texts, converted with the system's 8-bit code page.
inline bool ReadStringElements(const VARIANT& v, std::vector<std::string>& out)
{
    SAFEARRAY* strings = OneDimensionalArray(v, VT_BSTR, sizeof(BSTR));
    SAFEARRAY* variants = strings ? nullptr : OneDimensionalArray(v, VT_VARIANT, sizeof(VARIANT));
    SAFEARRAY* array = strings ? strings : variants;
    if (!array) {
        return false;
    }
    std::vector<std::string> texts(ElementCount(array));
    if (!texts.empty()) {
        SafeArrayDataLock lock(array);
        if (!lock.Locked()) {
            return false;
        }
        for (size_t i = 0; i < texts.size(); ++i) {
            BSTR text = nullptr;
            if (strings) {
                text = static_cast<const BSTR*>(lock.Data())[i];
            } else {
                const VARIANT& element = static_cast<const VARIANT*>(lock.Data())[i];
                if (element.vt != VT_BSTR) {
                    return false;
                }
                text = element.bstrVal;
            }
            texts[i] = Bstr::ToText(text);
        }
    }
    out = std::move(texts);
    return true;
}

// ---- Arrays a method hands out ------------------------------------------------------

// The VARIANT an out-array goes into: a by-reference VARIANT's target.
inline VARIANT* OutTarget(VARIANT* v) noexcept
{
    return v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal ? v->pvarVal : v;
}

// Stores a new one-dimensional array of `type` holding the items in *target,
// replacing (not freeing) what it held: a caller's array stays the caller's.
template <typename T>
HRESULT StoreArray(VARIANT* target, VARTYPE type, const std::vector<T>& items) noexcept
{
    if (!target) {
        return E_POINTER;
    }
    try {
        SafeArray array = SafeArray::FromVector(type, items);
        if (!array.Get()) {
            return E_OUTOFMEMORY;
        }
        ::VariantInit(target);
        target->vt = static_cast<VARTYPE>(VT_ARRAY | type);
        target->parray = array.Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// A new VT_ARRAY|VT_UI1 array with the bytes.
inline HRESULT StoreByteArray(VARIANT* v, const std::vector<unsigned char>& bytes) noexcept
{
    return StoreArray(v, VT_UI1, bytes);
}

// Puts a new VT_ARRAY|VT_UI1 array with the bytes in an [in, out] VARIANT
// and frees what it held, as COM's rule for [in, out] parameters has it: the
// caller frees only what it gets back. Nothing changes on a failure.
inline HRESULT ReplaceByteArray(VARIANT* inOut, const std::vector<unsigned char>& bytes) noexcept
{
    VARIANT* target = OutTarget(inOut);
    if (!target) {
        return E_POINTER;
    }
    Variant made;
    const HRESULT stored = StoreByteArray(made.Get(), bytes);
    if (FAILED(stored)) {
        return stored;
    }
    const HRESULT cleared = ::VariantClear(target);
    if (FAILED(cleared)) {
        return cleared; // a locked array stays the caller's
    }
    *target = made.Detach();
    return S_OK;
}

// A new array of the texts, converted with the system's 8-bit code page:
// VT_ARRAY|VT_BSTR, or with element VT_VARIANT one VT_BSTR in each element.
inline HRESULT StoreStringArray(VARIANT* target, VARTYPE element,
                                const std::vector<std::string>& texts)
{
    if (!target) {
        return E_POINTER;
    }
    SafeArray array(::SafeArrayCreateVector(element, 0, static_cast<ULONG>(texts.size())));
    if (!array.Get()) {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        Variant text;
        text->vt = VT_BSTR;
        text->bstrVal = Bstr::FromText(texts[i]);
        if (!text->bstrVal) {
            return E_OUTOFMEMORY;
        }
        LONG index = static_cast<LONG>(i);
        // Both copy what they are given.
        void* value = element == VT_VARIANT ? static_cast<void*>(text.Get()) : text->bstrVal;
        const HRESULT hr = ::SafeArrayPutElement(array.Get(), &index, value);
        if (FAILED(hr)) {
            return hr;
        }
    }
    ::VariantInit(target);
    target->vt = static_cast<VARTYPE>(VT_ARRAY | element);
    target->parray = array.Detach();
    return S_OK;
}

// ---- A byte block a call takes or fills ---------------------------------------------

// A byte block as it crosses COM: a VARIANT holding a one-dimensional
// VT_UI1 SAFEARRAY, with a flag that says whether it may be used.
class ByteArrayVariant {
public:
    // A copy of the bytes; no bytes give an empty VARIANT, not valid.
    explicit ByteArrayVariant(const std::vector<unsigned char>& bytes)
    {
        if (!bytes.empty()) {
            Store(bytes.data(), bytes.size());
        }
    }
    // A copy of `length` bytes; a length below 1 gives an empty VARIANT, not valid.
    ByteArrayVariant(const unsigned char* bytes, long length)
    {
        if (bytes && length >= 1) {
            Store(bytes, static_cast<size_t>(length));
        }
    }
    // A copy of an incoming block, valid only when `in` is exactly
    // VT_ARRAY|VT_UI1 with a one-dimensional array; the caller's array stays
    // the caller's.
    explicit ByteArrayVariant(const VARIANT* in)
    {
        SAFEARRAY* array = in ? OneDimensionalArray(*in, VT_UI1, 1) : nullptr;
        SAFEARRAY* copy = nullptr;
        if (array && SUCCEEDED(::SafeArrayCopy(array, &copy))) {
            variant_->vt = VT_ARRAY | VT_UI1;
            variant_->parray = copy;
            valid_ = true;
        }
    }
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
    HRESULT ToVector(std::vector<unsigned char>& bytes) const
    {
        if (!valid_) {
            return E_FAIL;
        }
        if (!ReadByteElements(*variant_.Get(), bytes)) {
            bytes.clear();
            return E_FAIL;
        }
        return S_OK;
    }

private:
    struct Output {};
    explicit ByteArrayVariant(Output) noexcept : valid_(true) {}

    void Store(const unsigned char* bytes, size_t count)
    {
        SafeArray array(::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count)));
        SafeArrayDataLock lock(array.Get());
        if (!lock.Locked()) {
            return;
        }
        std::memcpy(lock.Data(), bytes, count);
        variant_->vt = VT_ARRAY | VT_UI1;
        variant_->parray = array.Detach();
        valid_ = true;
    }

    Variant variant_;
    bool valid_ = false;
};

} // namespace winsupport
