// Checked reading of VARIANT-held arrays.
#include "VariantArrays.h"

#include <cstring>

#include <winsupport/Bstr.h>
#include <winsupport/SafeArray.h>

namespace {

// The array when `v` holds one of the element types, with `size`-byte elements.
SAFEARRAY* ArrayOfEither(const VARIANT& v, VARTYPE first, VARTYPE second, UINT size) noexcept
{
    // The type must match exactly, so signed and unsigned arrays need separate tries. Both have
    // the same element size, and the bits are copied unchanged.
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
    // Filled apart and moved into `out` only at the end, so a refusal leaves `out` untouched. An
    // empty array skips the lock and succeeds, emptying `out`.
    std::vector<T> items(ElementCount(array));
    if (!items.empty()) {
        winsupport::SafeArrayDataLock lock(array);
        if (!lock.Locked()) {
            return false;
        }
        // Relies on the caller having checked for elements of exactly sizeof(T) bytes.
        std::memcpy(items.data(), lock.Data(), items.size() * sizeof(T));
    }
    out = std::move(items);
    return true;
}

} // namespace

SAFEARRAY* OneDimensionalArray(const VARIANT& v, VARTYPE element, UINT elementSize) noexcept
{
    // The order matters: `parray` has meaning only once the type is known to be an array, and it
    // must be non-null before its dimensions are asked for.
    if (v.vt != (VT_ARRAY | element) || !v.parray || ::SafeArrayGetDim(v.parray) != 1 ||
        ::SafeArrayGetElemsize(v.parray) != elementSize) {
        return nullptr;
    }
    return v.parray;
}

size_t ElementCount(SAFEARRAY* array) noexcept
{
    LONG lower = 0;
    // Starting below `lower` makes the range empty until both bounds are read.
    LONG upper = -1;
    if (!array || FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(::SafeArrayGetUBound(array, 1, &upper)) || upper < lower) {
        return 0;
    }
    // Bounds are inclusive and need not start at 0: 1 to 4 gives 4 elements.
    return static_cast<size_t>(upper - lower) + 1;
}

bool ReadByteElements(const VARIANT& v, std::vector<unsigned char>& out)
{
    return CopyElements(OneDimensionalArray(v, VT_UI1, 1), out);
}

bool ReadShortElements(const VARIANT& v, std::vector<std::uint16_t>& out)
{
    return CopyElements(ArrayOfEither(v, VT_I2, VT_UI2, 2), out);
}

bool ReadLongElements(const VARIANT& v, std::vector<long>& out)
{
    // CopyElements copies raw 4-byte elements into longs, so another size of long would break it.
    static_assert(sizeof(long) == 4, "interface longs are 32-bit");
    return CopyElements(ArrayOfEither(v, VT_I4, VT_UI4, 4), out);
}

bool ReadStringElements(const VARIANT& v, std::vector<std::string>& out)
{
    SAFEARRAY* strings = OneDimensionalArray(v, VT_BSTR, sizeof(BSTR));
    SAFEARRAY* variants = strings ? nullptr : OneDimensionalArray(v, VT_VARIANT, sizeof(VARIANT));
    SAFEARRAY* array = strings ? strings : variants;
    if (!array) {
        return false;
    }
    std::vector<std::string> texts(ElementCount(array));
    if (!texts.empty()) {
        winsupport::SafeArrayDataLock lock(array);
        if (!lock.Locked()) {
            return false;
        }
        for (size_t i = 0; i < texts.size(); ++i) {
            BSTR text = nullptr;
            if (strings) {
                text = static_cast<const BSTR*>(lock.Data())[i];
            } else {
                const VARIANT& element = static_cast<const VARIANT*>(lock.Data())[i];
                // One element of another type refuses the whole array; texts already converted are
                // discarded.
                if (element.vt != VT_BSTR) {
                    return false;
                }
                text = element.bstrVal;
            }
            // `text` still belongs to the array, so it is converted while the lock is held and is
            // not freed here.
            texts[i] = winsupport::Bstr::ToText(text);
        }
    }
    out = std::move(texts);
    return true;
}
