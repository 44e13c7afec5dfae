// ProgramDeviceProxy against a scripted ProgramDevice: arguments, answers,
// read-back arrays checked before they are read, borrowed pointers, and the
// Close call at destruction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ProgramDeviceProxy.h"
#include "ProgrammerProxy.h"
#include "ProgrammingObjectMocks.h"
#include "ProxyCases.h"
#include "VariantTestData.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

namespace {

using Object = StrictMock<MockProgramDevice>;
using Cells = std::vector<ReadBackCell>;
using Bytes = std::vector<unsigned char>;

using Case = ProxyCase<Object, ProgramDeviceProxy>;

// A ReadProgram answer: the cells as VT_I2, the protection bytes as VT_UI1.
auto ReadBack(const Cells& cells, const Bytes& protection)
{
    // Captures by copy: the vectors passed in are temporaries of the table's initialisation, gone
    // long before the ReadProgram test runs this answer.
    return [=](LONG, LONG, VARIANT* data, VARIANT* protectionData) {
        PutArray(data, VT_I2, cells);
        PutBytes(protectionData, protection);
        return S_OK;
    };
}

// What both vectors hold before a ReadProgram call. The sizes, six and three, lie between the
// short answer (three cells, one byte) and the long one (eight and four), so leftovers and missing
// growth both show. Defined ahead of the table, whose rows copy them while it is initialised.
const Cells OldCells{1, 2, 3, 4, 5, 6};
const Bytes OldProtection{9, 9, 9};

// One scripted ReadProgram answer and what the caller must see. `expected` can differ from what
// `answer` returns: an S_OK with unusable arrays has to come out as E_FAIL.
struct ReadProgramCase {
    const char* name;
    std::function<HRESULT(LONG, LONG, VARIANT*, VARIANT*)> answer;
    HRESULT expected;
    Cells cells;      // after the call
    Bytes protection; // after the call
};

const ReadProgramCase ReadProgramCases[] = {
    {"shorter arrays shrink both vectors",
     ReadBack({0x0141, 0x01FF, 0x0000}, {0x55}),
     S_OK,
     {0x0141, 0x01FF, 0x0000},
     {0x55}},
    {"longer arrays grow them", ReadBack(Cells(8, 0x0200), Bytes(4, 0xAA)), S_OK, Cells(8, 0x0200),
     Bytes(4, 0xAA)},
    {"a failure keeps both",
     [](LONG, LONG, VARIANT* data, VARIANT*) {
         // Cells are written although the call fails, so a proxy that looked at the arrays before
         // the result code would let the 7 through.
         PutArray(data, VT_I2, Cells{7});
         return static_cast<HRESULT>(0x8003001F);
     },
     static_cast<HRESULT>(0x8003001F), OldCells, OldProtection},
    {"a success without arrays keeps both", [](LONG, LONG, VARIANT*, VARIANT*) { return S_OK; },
     E_FAIL, OldCells, OldProtection},
    {"cells of 32 bits are not read",
     [](LONG, LONG, VARIANT* data, VARIANT* protectionData) {
         // Both arguments are arrays and the protection bytes are of the right type; only the
         // width of the cells is wrong, and that alone must turn S_OK into E_FAIL.
         PutArray(data, VT_I4, std::vector<long>{1, 2});
         PutBytes(protectionData, {1});
         return S_OK;
     },
     E_FAIL, OldCells, OldProtection},
    {"protection without its array keeps both",
     [](LONG, LONG, VARIANT* data, VARIANT*) {
         // The cells are good here, yet cell 1 must not replace OldCells: both arrays have to be
         // checked before either vector is written.
         PutArray(data, VT_I2, Cells{1});
         return S_OK;
     },
     E_FAIL, OldCells, OldProtection},
    {"protection as 16-bit elements is not read",
     [](LONG, LONG, VARIANT* data, VARIANT* protectionData) {
         // An array is present in both places, so testing for presence is not enough; the element
         // type of the protection array must be VT_UI1.
         PutArray(data, VT_I2, Cells{1});
         PutArray(protectionData, VT_I2, Cells{1});
         return S_OK;
     },
     E_FAIL, OldCells, OldProtection},
};

const Case Cases[] = {
    {"Verify hands on a positive success code",
     [](Object& object, ProgramDeviceProxy& proxy) {
         // An HRESULT of 3 is a success because it is not negative. Comparing with 3 catches a
         // proxy that folds successes into S_OK.
         EXPECT_CALL(object, Verify()).WillOnce(Return(3));
         EXPECT_EQ(3, proxy.Verify());
     }},
    {"text setters as UTF-8",
     [](Object& object, ProgramDeviceProxy& proxy) {
         const TextSample sample;
         // The narrow form goes in and the wide form of the same text must arrive. The second
         // setter fails, which shows that its result is handed back too.
         EXPECT_CALL(object, SetSiliconId(BstrIs(L"0x4A21"))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetHexFile(BstrIs(L"C:\\" + sample.wide + L".hex")))
             .WillOnce(Return(E_FAIL));
         EXPECT_EQ(S_OK, proxy.SetSiliconId("0x4A21"));
         EXPECT_EQ(E_FAIL, proxy.SetHexFile("C:\\" + sample.narrow + ".hex"));
     }},
    {"GetInterface writes the held pointer without a call",
     [](Object& object, ProgramDeviceProxy& proxy) {
         // With no expectation set, StrictMock fails the row on a mocked call, and the null start
         // means the pointer can only come from the proxy.
         IProgramDevice* device = nullptr;
         EXPECT_EQ(S_OK, proxy.GetInterface(&device));
         EXPECT_EQ(static_cast<IProgramDevice*>(&object), device);
     }},
    {"GetLastError answers S_OK with whatever text the object wrote",
     [](Object& object, ProgramDeviceProxy& proxy) {
         const TextSample sample;
         // The two answers are used in order: the first writes text but fails, the second fails
         // and writes nothing. Neither failure may reach the caller.
         EXPECT_CALL(object, GetLastError(_))
             .WillOnce([&](BSTR* text) {
                 *text = SysAllocString(sample.wide.c_str());
                 return E_FAIL;
             })
             .WillOnce(Return(E_FAIL));
         appframe::String text;
         EXPECT_EQ(S_OK, proxy.GetLastError(text));
         EXPECT_EQ(sample.narrow, text);
         // `text` still holds the sample from the first call, so the empty string proves that old
         // text is replaced even when the object supplies none.
         EXPECT_EQ(S_OK, proxy.GetLastError(text));
         EXPECT_EQ("", text);
     }},
    {"SetProgrammer, proxy and IUnknown forms",
     [](Object& object, ProgramDeviceProxy& proxy) {
         MockProgrammer programmer;
         const ProgrammerProxy lent(static_cast<IProgrammer*>(&programmer));
         // Both overloads must deliver the same IUnknown address, hence one expectation met twice.
         // `programmer` is declared before `lent` and so outlives the proxy that wraps it.
         EXPECT_CALL(object, SetProgrammer(static_cast<IUnknown*>(&programmer)))
             .Times(2)
             .WillRepeatedly(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.SetProgrammer(lent));
         EXPECT_EQ(S_OK, proxy.SetProgrammer(static_cast<IUnknown*>(&programmer)));
     }},
    {"GetProgrammer hands on a borrowed pointer",
     [](Object& object, ProgramDeviceProxy& proxy) {
         MockProgrammer programmer;
         EXPECT_CALL(object, GetProgrammer(_)).WillOnce([&](IUnknown** out) {
             return HandOut(&programmer, out);
         });
         IUnknown* got = nullptr;
         EXPECT_EQ(S_OK, proxy.GetProgrammer(&got));
         EXPECT_EQ(static_cast<IUnknown*>(&programmer), got);
         // No reference is left for the caller, who must not Release the pointer and may use it
         // only while something else keeps the object alive.
         EXPECT_EQ(0, programmer.ExtraReferences());
     }},
    {"GetDeviceops hands on a borrowed pointer, null on failure",
     [](Object& object, ProgramDeviceProxy& proxy) {
         MockProgrammer deviceops;
         // GetDeviceops returns the pointer itself and has no room for an HRESULT, so null is the
         // caller's only sign of the E_FAIL in the second answer.
         EXPECT_CALL(object, GetDeviceops(_))
             .WillOnce([&](IUnknown** out) { return HandOut(&deviceops, out); })
             .WillOnce(DoAll(SetArgPointee<0>(nullptr), Return(E_FAIL)));
         EXPECT_EQ(static_cast<IUnknown*>(&deviceops), proxy.GetDeviceops());
         EXPECT_EQ(0, deviceops.ExtraReferences());
         EXPECT_EQ(nullptr, proxy.GetDeviceops());
     }},
    {"Checksum",
     [](Object& object, ProgramDeviceProxy& proxy) {
         // SetArgPointee counts from zero, so <1> is the output argument. 0xBEEF is 48879 and has
         // bit 15 set; passing through a signed 16-bit value would make it negative.
         EXPECT_CALL(object, Checksum(256, _))
             .WillOnce(DoAll(SetArgPointee<1>(0xBEEF), Return(S_OK)));
         long checksum = 0;
         EXPECT_EQ(S_OK, proxy.Checksum(256, &checksum));
         EXPECT_EQ(0xBEEF, checksum);
     }},
    {"the operations without arguments",
     [](Object& object, ProgramDeviceProxy& proxy) {
         // Each expectation allows one call, so an operation forwarded to the wrong method fails
         // as one call too many there and one missing here. Protect and Program fail to show that
         // error codes survive.
         EXPECT_CALL(object, RunProgrammer()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, Protect()).WillOnce(Return(static_cast<HRESULT>(0x8003000C)));
         EXPECT_CALL(object, Erase()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, Calibrate()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, Program()).WillOnce(Return(E_FAIL));
         EXPECT_CALL(object, PowerOff()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, PowerOn()).WillOnce(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.RunProgrammer());
         EXPECT_EQ(static_cast<HRESULT>(0x8003000C), proxy.Protect());
         EXPECT_EQ(S_OK, proxy.Erase());
         EXPECT_EQ(S_OK, proxy.Calibrate());
         EXPECT_EQ(E_FAIL, proxy.Program());
         EXPECT_EQ(S_OK, proxy.PowerOff());
         EXPECT_EQ(S_OK, proxy.PowerOn());
     }},
    {"ReadSiliconId, GetPower, SetLastError, SetReport",
     [](Object& object, ProgramDeviceProxy& proxy) {
         MockProgrammer sink;
         EXPECT_CALL(object, ReadSiliconId(_)).WillOnce([](BSTR* text) {
             *text = SysAllocString(L"4A21");
             return S_OK;
         });
         EXPECT_CALL(object, GetPower(_)).WillOnce(DoAll(SetArgPointee<0>(2), Return(S_OK)));
         EXPECT_CALL(object, SetLastError(BstrIs(L"Verify failed"))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetReport(static_cast<IUnknown*>(&sink))).WillOnce(Return(S_OK));
         std::string id;
         long power = 0;
         EXPECT_EQ(S_OK, proxy.ReadSiliconId(id));
         EXPECT_EQ("4A21", id);
         EXPECT_EQ(S_OK, proxy.GetPower(&power));
         EXPECT_EQ(2, power);
         EXPECT_EQ(S_OK, proxy.SetLastError(appframe::String("Verify failed")));
         EXPECT_EQ(S_OK, proxy.SetReport(&sink));
     }},
};

TEST(ProgramDeviceProxy, EachOperationAgainstAScriptedProgramDevice)
{
    // Destroying a proxy calls Close on its object, which StrictMock would reject in rows that do
    // not mention it; this setup expects the call on their behalf.
    RunProxyCases(Cases,
                  [](Object& object) { EXPECT_CALL(object, Close()).WillOnce(Return(S_OK)); });
}

TEST(ProgramDeviceProxy, ReadProgramTakesBothArraysOrNeither)
{
    for (const ReadProgramCase& c : ReadProgramCases) {
        SCOPED_TRACE(c.name);
        // The object is declared before the proxy and so destroyed after it: Close reaches a
        // living mock, which then checks its expectations.
        Object object;
        ProgramDeviceProxy proxy(static_cast<IProgramDevice*>(&object));
        EXPECT_CALL(object, ReadProgram(4, 2, _, _))
            .WillOnce([&](LONG first, LONG count, VARIANT* data, VARIANT* protection) {
                // The object must receive initialised VARIANTs. Otherwise the row that leaves them
                // untouched would have the proxy inspect a random type tag.
                EXPECT_EQ(VT_EMPTY, data->vt);
                EXPECT_EQ(VT_EMPTY, protection->vt);
                return c.answer(first, count, data, protection);
            });
        EXPECT_CALL(object, Close()).WillOnce(Return(S_OK));
        Cells cells = OldCells;
        Bytes protection = OldProtection;
        EXPECT_EQ(c.expected, proxy.ReadProgram(4, 2, cells, protection));
        EXPECT_EQ(c.cells, cells);
        EXPECT_EQ(c.protection, protection);
    }
}

TEST(ProgramDeviceProxy, DestroyingAnAdoptedProxyClosesOnceAndReleasesNothing)
{
    // Declared outside the inner block so that its reference count can still be read once the
    // proxy is gone.
    Object object;
    {
        ProgramDeviceProxy proxy(static_cast<IProgramDevice*>(&object));
        EXPECT_CALL(object, Close()).WillOnce(Return(S_OK));
    }
    EXPECT_EQ(0, object.ExtraReferences());
}

} // namespace
