// Builders and readers of the VARIANTs that scripted test objects answer and
// receive.
#pragma once

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oleauto.h>

// Stores a new one-dimensional array of `type` with the elements in *v.
template <typename T> void PutArray(VARIANT* v, VARTYPE type, const std::vector<T>& items)
{
    SAFEARRAY* array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(items.size()));
    void* data = nullptr;
    if (!items.empty() && SUCCEEDED(SafeArrayAccessData(array, &data))) {
        std::memcpy(data, items.data(), items.size() * sizeof(T));
        SafeArrayUnaccessData(array);
    }
    v->vt = static_cast<VARTYPE>(VT_ARRAY | type);
    v->parray = array;
}

inline void PutBytes(VARIANT* v, const std::vector<unsigned char>& bytes)
{
    PutArray(v, VT_UI1, bytes);
}

// VT_ARRAY|VT_BSTR, or with `asVariants` VT_ARRAY|VT_VARIANT of VT_BSTR.
inline void PutNames(VARIANT* v, const std::vector<std::wstring>& names, bool asVariants = false)
{
    SAFEARRAY* array = SafeArrayCreateVector(asVariants ? VT_VARIANT : VT_BSTR, 0,
                                             static_cast<ULONG>(names.size()));
    for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
        BSTR name = SysAllocString(names[static_cast<size_t>(i)].c_str());
        if (asVariants) {
            VARIANT element;
            VariantInit(&element);
            element.vt = VT_BSTR;
            element.bstrVal = name;
            SafeArrayPutElement(array, &i, &element);
        } else {
            SafeArrayPutElement(array, &i, name);
        }
        SysFreeString(name);
    }
    v->vt = static_cast<VARTYPE>(VT_ARRAY | (asVariants ? VT_VARIANT : VT_BSTR));
    v->parray = array;
}

inline std::wstring Text(BSTR b)
{
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// The elements of a one-dimensional array of `type` that a VARIANT holds;
// a failed expectation when it holds anything else.
template <typename T> std::vector<T> ElementsOf(const VARIANT* v, VARTYPE type)
{
    std::vector<T> items;
    EXPECT_EQ(VT_ARRAY | type, v->vt);
    if (v->vt != (VT_ARRAY | type) || !v->parray) {
        return items;
    }
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(v->parray, 1, &lower);
    SafeArrayGetUBound(v->parray, 1, &upper);
    items.resize(static_cast<size_t>(upper - lower + 1));
    void* data = nullptr;
    if (!items.empty() && SUCCEEDED(SafeArrayAccessData(v->parray, &data))) {
        std::memcpy(items.data(), data, items.size() * sizeof(T));
        SafeArrayUnaccessData(v->parray);
    }
    return items;
}

inline std::vector<unsigned char> BytesOf(const VARIANT* v)
{
    return ElementsOf<unsigned char>(v, VT_UI1);
}

MATCHER_P(BstrIs, text, "a BSTR holding the text")
{
    return arg != nullptr && Text(arg) == std::wstring(text);
}

// Gives a test a text outside every single 8-bit code page, as the
// program's UTF-8 and as UTF-16.
struct TextSample {
    std::string narrow = "Caf\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xBE \xE4\xBE\x8B";
    std::wstring wide = L"Caf\u00E9 \u041F\u0440\u043E \u4F8B";
};
