// ByteArrayVariant: which inputs make a valid block, what the VARIANT holds,
// and how a block converts back into bytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "VariantTestData.h"

using Bytes = std::vector<unsigned char>;
using winsupport::ByteArrayVariant;

namespace {

// `make` hands the block to a callback instead of returning it, so the block, and any VARIANT it
// was built from, is still alive while the checks run.
struct MadeCase {
    const char* name;
    std::function<void(const std::function<void(ByteArrayVariant&)>&)> make;
    bool valid;
    VARTYPE type;
    Bytes contents; // when it holds an array
};

// At namespace scope because `From` keeps only a pointer to it: the array decays when passed, and
// the stored function runs long after the table is built.
const unsigned char Three[] = {7, 8, 9};

// Makes a ByteArrayVariant from a VARIANT that `fill` prepares.
auto FromVariant(std::function<void(VARIANT*)> fill)
{
    // `fill` is captured by value since this lambda outlives the call that made it. `in` is
    // declared before `made`, so the source VARIANT outlasts the block through the whole check.
    return [fill](const std::function<void(ByteArrayVariant&)>& check) {
        winsupport::Variant in;
        fill(in.Get());
        ByteArrayVariant made(in.Get());
        check(made);
    };
}

template <typename... Arguments> auto From(Arguments... arguments)
{
    // The arguments are copied into the lambda, so a temporary such as `Bytes{1, 2, 3}` is still
    // there when the test calls it. A pointer is copied as a pointer, and what it points to must
    // live on by itself.
    return [=](const std::function<void(ByteArrayVariant&)>& check) {
        ByteArrayVariant made(arguments...);
        check(made);
    };
}

// Building the table makes no block; each `make` runs inside the test. Where the expected type is
// VT_EMPTY the contents column is not compared. An empty byte array in a VARIANT makes a valid
// block, while an empty vector or a length of 0 does not.
const MadeCase MadeCases[] = {
    {"an empty vector", From(Bytes{}), false, VT_EMPTY, {}},
    {"a vector", From(Bytes{1, 2, 3}), true, VT_ARRAY | VT_UI1, {1, 2, 3}},
    {"a length of 0", From(Three, 0L), false, VT_EMPTY, {}},
    {"a negative length", From(Three, -2L), false, VT_EMPTY, {}},
    {"a pointer and length", From(Three, 2L), true, VT_ARRAY | VT_UI1, {7, 8}},
    {"a null pointer", From(static_cast<const unsigned char*>(nullptr), 4L), false, VT_EMPTY, {}},
    {"a one-dimensional byte array",
     FromVariant([](VARIANT* v) {
         PutBytes(v, {5, 6});
     }),
     true,
     VT_ARRAY | VT_UI1,
     {5, 6}},
    {"an empty byte array",
     FromVariant([](VARIANT* v) { PutBytes(v, {}); }),
     true,
     VT_ARRAY | VT_UI1,
     {}},
    {"a two-dimensional byte array",
     FromVariant([](VARIANT* v) {
         // Two by two elements of the right type, so the number of dimensions is the one reason
         // left to refuse it.
         SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
         v->vt = VT_ARRAY | VT_UI1;
         v->parray = SafeArrayCreate(VT_UI1, 2, bounds);
     }),
     false,
     VT_EMPTY,
     {}},
    {"an array of VT_UI2",
     FromVariant([](VARIANT* v) { PutArray(v, VT_UI2, std::vector<unsigned short>{1}); }),
     false,
     VT_EMPTY,
     {}},
    {"a byte array by reference",
     [](const std::function<void(ByteArrayVariant&)>& check) {
         // `owner` holds the array and frees it. `in` merely points at the owner's `parray` field,
         // so it is a plain VARIANT that must not be cleared as an owner would be.
         winsupport::Variant owner;
         PutBytes(owner.Get(), {1});
         VARIANT in;
         VariantInit(&in);
         in.vt = VT_BYREF | VT_ARRAY | VT_UI1;
         in.pparray = &owner->parray;
         ByteArrayVariant made(&in);
         check(made);
     },
     false,
     VT_EMPTY,
     {}},
    {"an empty VARIANT", FromVariant([](VARIANT*) {}), false, VT_EMPTY, {}},
    {"a byte-array type with no array",
     FromVariant([](VARIANT* v) { v->vt = VT_ARRAY | VT_UI1; }),
     false,
     VT_EMPTY,
     {}},
    {"no VARIANT", From(static_cast<const VARIANT*>(nullptr)), false, VT_EMPTY, {}},
};

TEST(ByteArrayVariant, WhatEachInputMakes)
{
    for (const MadeCase& c : MadeCases) {
        SCOPED_TRACE(c.name);
        c.make([&](ByteArrayVariant& made) {
            EXPECT_EQ(c.valid, made.IsValid());
            EXPECT_EQ(c.type, made.Get()->vt);
            // An invalid block holds no array to read, so its type is all that is compared.
            if (c.type != VT_EMPTY) {
                EXPECT_EQ(c.contents, BytesOf(made.Get()));
            }
        });
    }
}

// The inner scope destroys the block before the caller's VARIANT is looked at again. Had the block
// shared the array or taken it over, the type, the pointer or the bytes checked afterwards would
// no longer hold.
TEST(ByteArrayVariant, AnIncomingArrayIsCopiedAndStaysTheCallers)
{
    winsupport::Variant in;
    PutBytes(in.Get(), {1, 2});
    SAFEARRAY* const callers = in->parray;
    {
        ByteArrayVariant made(in.Get());
        ASSERT_TRUE(made.IsValid());
        EXPECT_NE(callers, made.Get()->parray);
    }
    EXPECT_EQ(VT_ARRAY | VT_UI1, in->vt);
    EXPECT_EQ(callers, in->parray);
    EXPECT_EQ((Bytes{1, 2}), BytesOf(in.Get()));
}

// `answer` plays the called side: it writes straight into the output block's VARIANT, as a method
// with an output parameter does. `after` is what the vector must hold afterwards, on failure too.
struct ConvertCase {
    const char* name;
    std::function<void(VARIANT*)> answer; // what a call writes into an output block
    HRESULT expected;
    Bytes after;
};

const ConvertCase ConvertCases[] = {
    {"a longer answer grows the vector",
     [](VARIANT* v) {
         PutBytes(v, {1, 2, 3, 4, 5, 6});
     },
     S_OK,
     {1, 2, 3, 4, 5, 6}},
    {"a shorter answer shrinks it", [](VARIANT* v) { PutBytes(v, {0xAB}); }, S_OK, {0xAB}},
    {"an empty array empties it", [](VARIANT* v) { PutBytes(v, {}); }, S_OK, {}},
    {"no answer empties it", [](VARIANT*) {}, E_FAIL, {}},
    {"a number empties it",
     [](VARIANT* v) {
         v->vt = VT_I4;
         v->lVal = 3;
     },
     E_FAIL,
     {}},
    {"a byte-array type with no array empties it",
     [](VARIANT* v) { v->vt = VT_ARRAY | VT_UI1; },
     E_FAIL,
     {}},
    {"a 16-bit array empties it",
     [](VARIANT* v) {
         PutArray(v, VT_UI2, std::vector<unsigned short>{1, 2});
     },
     E_FAIL,
     {}},
};

TEST(ByteArrayVariant, ConvertingAnAnswerIntoBytes)
{
    for (const ConvertCase& c : ConvertCases) {
        SCOPED_TRACE(c.name);
        // An output block is valid though its VARIANT is still VT_EMPTY, so validity can't be read
        // from the type alone. This is what lets `ToVector` tell an unanswered call from a block
        // that was never made.
        ByteArrayVariant output = ByteArrayVariant::ForOutput();
        EXPECT_TRUE(output.IsValid());
        EXPECT_EQ(VT_EMPTY, output.Get()->vt);
        c.answer(output.Get());
        // Three old bytes make each outcome visible: six bytes show growth, one shows shrinking,
        // and an empty vector shows that no stale 9 stays behind after a failure.
        Bytes bytes{9, 9, 9};
        EXPECT_EQ(c.expected, output.ToVector(bytes));
        EXPECT_EQ(c.after, bytes);
    }
}

// Both kinds of failure give E_FAIL but differ in the vector: an invalid block leaves {9, 9}
// alone, whereas a valid output block with an unusable answer empties it.
TEST(ByteArrayVariant, AnInvalidBlockLeavesTheVectorUntouched)
{
    ByteArrayVariant empty(Bytes{});
    Bytes bytes{9, 9};
    EXPECT_EQ(E_FAIL, empty.ToVector(bytes));
    EXPECT_EQ((Bytes{9, 9}), bytes);
}

} // namespace

namespace {

// Every way a caller's byte array comes in takes it whole whatever its lower
// bound, also where its upper bound passes the largest LONG (the platform's
// upper bound wraps there, and such an array used to read as empty).
TEST(ByteArrayVariant, ACallersArrayIsTakenWholeWhateverItsBounds)
{
    const Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // With 16 elements the last index is the lower bound plus 15. From 0x7FFFFFF1 that is
    // 0x80000000, one past the largest LONG; from 0x7FFFFFF8 it is 0x80000007, so eight indexes
    // fit and eight do not. LONG_MIN covers the other end, where both bounds are negative.
    for (const LONG lower : {0L, 5L, -3L, 0x7FFFFFF8L, 0x7FFFFFF1L, 0x7FFFFFFFL, LONG_MIN}) {
        SCOPED_TRACE("lower bound " + std::to_string(lower));
        SAFEARRAYBOUND bound{static_cast<ULONG>(bytes.size()), lower};
        winsupport::Variant in;
        in->vt = VT_ARRAY | VT_UI1;
        in->parray = ::SafeArrayCreate(VT_UI1, 1, &bound);
        ASSERT_NE(nullptr, in->parray);
        // Filled through the data pointer, since putting elements by index would depend on the
        // very bounds under test.
        std::memcpy(in->parray->pvData, bytes.data(), bytes.size());

        Bytes taken;
        EXPECT_EQ(S_OK, ByteArrayVariant(in.Get()).ToVector(taken));
        EXPECT_EQ(bytes, taken);
        // Emptied so that the next comparison can't pass on the bytes left by the previous read.
        taken.clear();
        EXPECT_EQ(S_OK, winsupport::ReadByteArray(in.Get(), taken));
        EXPECT_EQ(bytes, taken);
        EXPECT_TRUE(winsupport::ReadByteElements(*in.Get(), taken));
        EXPECT_EQ(bytes, taken);
        size_t count = 0;
        EXPECT_EQ(S_OK, winsupport::ArrayElementCount(in.Get(), count));
        EXPECT_EQ(bytes.size(), count);
    }
}

} // namespace
