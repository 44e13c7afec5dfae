// Conversions between VARIANT-held arrays and byte blocks: the element type
// decides, and anything unexpected is refused without touching the output.
#include <gtest/gtest.h>

#include "winsupport/Variant.h"
#include "winsupport/VariantArrays.h"

using winsupport::ReadByteArray;
using winsupport::ReadUShortArray;
using winsupport::SafeArray;
using winsupport::StoreByteArray;
using winsupport::Variant;

namespace {

// A VARIANT array as a script builds it: VT_ARRAY|VT_VARIANT of numbers.
SafeArray ScriptArray(const std::vector<VARIANT>& items)
{
    // The vector's lower bound is 0, so `i` serves as the index into both the array and `items`.
    SafeArray array(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size())));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        // SafeArrayPutElement takes a non-const pointer, hence the local. It stores a copy of the
        // VARIANT in the array, so the local may go out of scope.
        VARIANT item = items[static_cast<size_t>(i)];
        EXPECT_EQ(S_OK, SafeArrayPutElement(array.Get(), &i, &item));
    }
    return array;
}

// Sets the union member that belongs to `type`, narrowing `value` to it. A type without a case
// gets its `vt` but no value, so a new number type needs a case here.
VARIANT Number(VARTYPE type, long long value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = type;
    switch (type) {
    case VT_I2: v.iVal = static_cast<SHORT>(value); break;
    case VT_I4: v.lVal = static_cast<LONG>(value); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(value); break;
    case VT_R8: v.dblVal = static_cast<double>(value); break;
    default: break;
    }
    return v;
}

// Lends the array to the VARIANT; the test detaches it before the VARIANT
// clears, so the array's owner destroys it once.
void Hold(Variant& v, const SafeArray& array)
{
    // The type is read from the array itself, so `vt` agrees with the elements: an array of
    // VARIANTs gives VT_ARRAY | VT_VARIANT. Until `Detach`, two owners hold the same pointer.
    VARTYPE type = VT_EMPTY;
    SafeArrayGetVartype(array.Get(), &type);
    v->vt = static_cast<VARTYPE>(VT_ARRAY | type);
    v->parray = array.Get();
}

} // namespace

TEST(SafeArrayConversion, BytesRoundTripThroughAVariant)
{
    Variant v;
    // 0xFE lies above 127, so a conversion through a signed byte would show.
    ASSERT_EQ(S_OK, StoreByteArray(v.Get(), {1, 2, 0xFE}));
    EXPECT_EQ(VT_ARRAY | VT_UI1, v->vt);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(S_OK, ReadByteArray(v.Get(), bytes));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 0xFE}), bytes);
}

TEST(SafeArrayConversion, ScriptArraysOfNumbersInRangeConvert)
{
    // Each element has its own type, and 0 and 255 are the two ends of the byte range. The
    // elements are judged by value, so one array reads both as bytes and as 16-bit words.
    SafeArray array = ScriptArray({Number(VT_I2, 0), Number(VT_I4, 255), Number(VT_UI1, 7),
                                   Number(VT_R8, 128)});
    Variant v;
    Hold(v, array);
    std::vector<unsigned char> bytes;
    EXPECT_EQ(S_OK, ReadByteArray(v.Get(), bytes));
    EXPECT_EQ((std::vector<unsigned char>{0, 255, 7, 128}), bytes);
    std::vector<std::uint16_t> words;
    EXPECT_EQ(S_OK, ReadUShortArray(v.Get(), words));
    EXPECT_EQ((std::vector<std::uint16_t>{0, 255, 7, 128}), words);
    // The checks above are EXPECT rather than ASSERT so that this line is reached: an early return
    // would leave both `v` and `array` to destroy the same array.
    v.Detach();
}

TEST(SafeArrayConversion, ByReferenceVariantIsLookedThroughOnce)
{
    Variant inner;
    ASSERT_EQ(S_OK, StoreByteArray(inner.Get(), {9, 8}));
    VARIANT outer;
    VariantInit(&outer);
    // `outer` borrows `inner` and owns nothing, so only `inner` is cleared.
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = inner.Get();
    std::vector<unsigned char> bytes;
    EXPECT_EQ(S_OK, ReadByteArray(&outer, bytes));
    EXPECT_EQ((std::vector<unsigned char>{9, 8}), bytes);
}

TEST(SafeArrayConversion, UnexpectedInputIsRefusedAndOutputKept)
{
    const std::vector<unsigned char> before{42};
    // Each call starts from a fresh {42}, so a read that clears or partly fills its output before
    // refusing is caught.
    auto refused = [&](const VARIANT* v, const char* what) {
        std::vector<unsigned char> bytes = before;
        EXPECT_EQ(E_INVALIDARG, ReadByteArray(v, bytes)) << what;
        EXPECT_EQ(before, bytes) << what;
    };

    Variant empty;
    refused(empty.Get(), "VT_EMPTY");
    refused(nullptr, "null");

    Variant number;
    number->vt = VT_I4;
    number->lVal = 5;
    refused(number.Get(), "VT_I4");

    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    SafeArray square(SafeArrayCreate(VT_UI1, 2, bounds));
    Variant two;
    Hold(two, square);
    refused(two.Get(), "two dimensions");
    two.Detach();

    // The 1 fits and the 300 does not, so the refusal comes after a good element. The output must
    // still be {42}, not {1}.
    SafeArray big = ScriptArray({Number(VT_I2, 1), Number(VT_I2, 300)});
    Variant script;
    Hold(script, big);
    refused(script.Get(), "script array holding 300");
    script.Detach();

    // Cast to a byte, -1 would become 255 and pass for a good value; the range has to be checked
    // before narrowing.
    SafeArray negative = ScriptArray({Number(VT_I2, -1)});
    Variant minus;
    Hold(minus, negative);
    refused(minus.Get(), "script array holding -1");
    minus.Detach();

    // 1 and 2 would fit in bytes, yet the array is refused: a typed array goes by its element
    // type, and only VARIANT elements go by their value.
    SafeArray words = SafeArray::FromVector<std::uint16_t>(VT_UI2, {1, 2});
    Variant wide;
    Hold(wide, words);
    refused(wide.Get(), "16-bit elements as bytes");
    wide.Detach();
}

TEST(SafeArrayConversion, AddressListsNeedTwoByteElements)
{
    Variant bytes;
    ASSERT_EQ(S_OK, StoreByteArray(bytes.Get(), {1, 2, 3}));
    // The 7 shows that a refused read keeps the old words; the good read further down replaces it
    // rather than adding to it.
    std::vector<std::uint16_t> words{7};
    EXPECT_EQ(E_INVALIDARG, ReadUShortArray(bytes.Get(), words));
    EXPECT_EQ(std::vector<std::uint16_t>{7}, words);

    // 0x0100 needs the second byte and 0xFFFF is the largest word, so a loss of the high byte or a
    // sign error would show.
    SafeArray list = SafeArray::FromVector<std::uint16_t>(VT_UI2, {0x0100, 0xFFFF});
    Variant addresses;
    Hold(addresses, list);
    EXPECT_EQ(S_OK, ReadUShortArray(addresses.Get(), words));
    EXPECT_EQ((std::vector<std::uint16_t>{0x0100, 0xFFFF}), words);
    addresses.Detach();
}

TEST(SafeArrayConversion, StoringDoesNotFreeTheCallersArray)
{
    SafeArray callers = SafeArray::FromBytes({1, 2, 3});
    // A plain VARIANT, so nothing clears it automatically; it shares the pointer that `callers`
    // owns.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = callers.Get();
    ASSERT_EQ(S_OK, StoreByteArray(&v, {4}));
    EXPECT_NE(callers.Get(), v.parray);
    std::vector<unsigned char> bytes;
    EXPECT_EQ(S_OK, ReadByteArray(&v, bytes));
    EXPECT_EQ(std::vector<unsigned char>{4}, bytes);
    // Frees the array that StoreByteArray put in, which the pointer check above showed to be a
    // different one from the caller's.
    VariantClear(&v);
    // The caller's array is still whole and is destroyed once, by its owner.
    LONG upper = 0;
    // Three elements counted from 0 put the upper bound at 2.
    EXPECT_EQ(S_OK, SafeArrayGetUBound(callers.Get(), 1, &upper));
    EXPECT_EQ(2, upper);
}
