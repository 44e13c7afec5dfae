// Reading the arrays that a COM peer answers in a VARIANT. A peer may answer
// another layout than asked for, or nothing at all, so every reader checks the
// VARIANT type, one dimension, a non-null array and the element type before it
// touches an element; anything else is refused and the output stays untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oleauto.h>

// The array of a VARIANT of type exactly VT_ARRAY|element, when the array
// exists, has one dimension and elements of `elementSize` bytes; else null.
SAFEARRAY* OneDimensionalArray(const VARIANT& v, VARTYPE element, UINT elementSize) noexcept;

// Number of elements of a one-dimensional array.
size_t ElementCount(SAFEARRAY* array) noexcept;

// VT_ARRAY|VT_UI1: the bytes.
bool ReadByteElements(const VARIANT& v, std::vector<unsigned char>& out);
// VT_ARRAY|VT_I2 or VT_ARRAY|VT_UI2: the 16-bit values.
bool ReadShortElements(const VARIANT& v, std::vector<std::uint16_t>& out);
// VT_ARRAY|VT_I4 or VT_ARRAY|VT_UI4: the 32-bit values.
bool ReadLongElements(const VARIANT& v, std::vector<long>& out);
// VT_ARRAY|VT_BSTR, or VT_ARRAY|VT_VARIANT whose every element is a VT_BSTR:
// the texts, converted with the system's 8-bit code page.
bool ReadStringElements(const VARIANT& v, std::vector<std::string>& out);
