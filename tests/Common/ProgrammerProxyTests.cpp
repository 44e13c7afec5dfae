// ProgrammerProxy against a scripted Programmer: each operation makes its one
// call with the arguments converted, hands back the object's answer, and leaves
// the object's reference count where it found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ProgrammerPortProxy.h"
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

using Object = StrictMock<MockProgrammer>;
// The cast is needed because the literal does not fit a signed HRESULT. The high bit makes it a
// failure code, and it differs from E_FAIL, so a proxy that turned each failure into one general
// code would not pass.
constexpr HRESULT Refused = static_cast<HRESULT>(0x80030012);

using Case = ProxyCase<Object, ProgrammerProxy>;

// A capabilities answer of `count` bytes 1, 2, 3, ...
auto CapabilityBytes(size_t count)
{
    // The lambda keeps its own copy of count, so it stays valid after this function has returned
    // and gmock has stored it as an action.
    return [count](VARIANT* v) {
        std::vector<unsigned char> bytes(count);
        for (size_t i = 0; i < count; ++i) {
            // A count of 16 gives 0x01 to 0x10, so each byte shows its own position and a wrong
            // order or offset is visible in the words.
            bytes[i] = static_cast<unsigned char>(i + 1);
        }
        PutBytes(v, bytes);
        return S_OK;
    };
}

// No scripted answer below produces these values, so a comparison with them tells a record that
// was left alone from one that was zeroed or partly filled.
const ProgrammerCapabilities Untouched{{0xA1, 0xA2, 0xA3, 0xA4}};

// Each case gets a new object and proxy from RunProxyCases. The object is strict: a call to a
// mocked method without an expectation fails the case, so a case must list each such call its
// proxy makes. AddRef, Release and QueryInterface are no mocks; they work as TestComObject writes
// them.
const Case Cases[] = {
    {"GetPort hands on a borrowed pointer",
     [](Object& object, ProgrammerProxy& proxy) {
         // The port lives only as long as this case, so no reference to it may be left behind.
         MockProgrammerPort port;
         EXPECT_CALL(object, GetPort(_)).WillOnce([&](IUnknown** out) {
             return HandOut(&port, out);
         });
         IUnknown* got = nullptr;
         EXPECT_EQ(S_OK, proxy.GetPort(&got));
         EXPECT_EQ(static_cast<IUnknown*>(&port), got);
         // HandOut raised the port's counter from 1 to 2. No extra reference here means that the
         // proxy gave that one back before it returned, so the caller must not release the pointer
         // it got.
         EXPECT_EQ(0, port.ExtraReferences());
     }},
    {"GetPort failure",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, GetPort(_)).WillOnce(DoAll(SetArgPointee<0>(nullptr), Return(E_FAIL)));
         IUnknown* got = nullptr;
         EXPECT_EQ(E_FAIL, proxy.GetPort(&got));
         EXPECT_EQ(nullptr, got);
     }},
    {"PowerOff answers the object's code",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, PowerOff()).WillOnce(Return(Refused));
         EXPECT_EQ(Refused, proxy.PowerOff());
     }},
    {"GetPower",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, GetPower(_)).WillOnce(DoAll(SetArgPointee<0>(2), Return(S_OK)));
         long power = 0;
         EXPECT_EQ(S_OK, proxy.GetPower(&power));
         EXPECT_EQ(2, power);
     }},
    {"PowerOn, ReleaseChip, AcquireChip",
     [](Object& object, ProgrammerProxy& proxy) {
         // Three different answers show a proxy method that calls the wrong operation. S_FALSE is
         // a success code too, and has to come back as it is, not as S_OK.
         EXPECT_CALL(object, PowerOn()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, ReleaseChip()).WillOnce(Return(S_FALSE));
         EXPECT_CALL(object, AcquireChip()).WillOnce(Return(E_FAIL));
         EXPECT_EQ(S_OK, proxy.PowerOn());
         EXPECT_EQ(S_FALSE, proxy.ReleaseChip());
         EXPECT_EQ(E_FAIL, proxy.AcquireChip());
     }},
    {"SetLastError converts as UTF-8",
     [](Object& object, ProgrammerProxy& proxy) {
         const TextSample sample;
         // The matcher compares the text while the call runs, so the proxy is free to release its
         // BSTR afterwards. The sample mixes Latin, Cyrillic and Chinese letters: the bytes C3 A9
         // must arrive as the one character U+00E9, which a conversion byte by byte would turn
         // into two.
         EXPECT_CALL(object, SetLastError(BstrIs(sample.wide))).WillOnce(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.SetLastError(appframe::String(sample.narrow)));
     }},
    {"SetPort passes the port proxy's interface",
     [](Object& object, ProgrammerProxy& proxy) {
         MockProgrammerPort port;
         const ProgrammerPortProxy lent(static_cast<IProgrammerPort*>(&port));
         // The cast gives the null a pointer type for the constructor. This port proxy holds no
         // interface.
         const ProgrammerPortProxy none(static_cast<IUnknown*>(nullptr));
         EXPECT_CALL(object, SetPort(static_cast<IUnknown*>(&port))).WillOnce(Return(S_OK));
         // gmock tries the newest expectation first; the lent port does not match null and falls
         // back to the one above. The failure code shows that a proxy without an interface still
         // leads to a call with null, and that the object decides the answer.
         EXPECT_CALL(object, SetPort(nullptr)).WillOnce(Return(static_cast<HRESULT>(0x80010006)));
         EXPECT_EQ(S_OK, proxy.SetPort(lent));
         EXPECT_EQ(static_cast<HRESULT>(0x80010006), proxy.SetPort(none));
     }},
    {"SetClearLed",
     [](Object& object, ProgrammerProxy& proxy) {
         // The two numbers differ, so swapped arguments would match no expectation.
         EXPECT_CALL(object, SetClearLed(3, 1)).WillOnce(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.SetClearLed(3, 1));
     }},
    {"text setters; empty text is an empty BSTR",
     [](Object& object, ProgrammerProxy& proxy) {
         const TextSample sample;
         EXPECT_CALL(object, SetPowerVoltage(BstrIs(L"5V"))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetChipType(BstrIs(sample.wide))).WillOnce(Return(S_OK));
         // BstrIs rejects a null pointer, so empty text has to arrive as an allocated BSTR of
         // length 0, although COM code often treats the two alike.
         EXPECT_CALL(object, SetProgrammingTarget(BstrIs(L""))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetAcquireMode(BstrIs(L"Power"))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, UpdateProgrammer(BstrIs(L"-f x"))).WillOnce(Return(E_FAIL));
         EXPECT_EQ(S_OK, proxy.SetPowerVoltage("5V"));
         EXPECT_EQ(S_OK, proxy.SetChipType(sample.narrow));
         EXPECT_EQ(S_OK, proxy.SetProgrammingTarget(std::string()));
         EXPECT_EQ(S_OK, proxy.SetAcquireMode("Power"));
         EXPECT_EQ(E_FAIL, proxy.UpdateProgrammer("-f x"));
     }},
    {"text getters convert back as UTF-8",
     [](Object& object, ProgrammerProxy& proxy) {
         const TextSample sample;
         // The scripted object allocates the BSTR and gives it away, as COM asks for an output, so
         // freeing it is up to the proxy.
         EXPECT_CALL(object, GetAcquireMode(_)).WillOnce([&](BSTR* text) {
             *text = SysAllocString(sample.wide.c_str());
             return S_OK;
         });
         // The text must be converted for S_FALSE as well: a proxy that tested for S_OK alone
         // would lose the version.
         EXPECT_CALL(object, GetProgrammerVersion(_)).WillOnce([](BSTR* text) {
             *text = SysAllocString(L"2.1");
             return S_FALSE;
         });
         EXPECT_CALL(object, GetChipType(_)).WillOnce([](BSTR* text) {
             *text = SysAllocString(L"PALLET");
             return S_OK;
         });
         std::string mode, version, chip;
         EXPECT_EQ(S_OK, proxy.GetAcquireMode(mode));
         EXPECT_EQ(sample.narrow, mode);
         EXPECT_EQ(S_FALSE, proxy.GetProgrammerVersion(version));
         EXPECT_EQ("2.1", version);
         EXPECT_EQ(S_OK, proxy.GetChipType(chip));
         EXPECT_EQ("PALLET", chip);
     }},
    {"a getter that fails without writing gives empty text",
     [](Object& object, ProgrammerProxy& proxy) {
         // This action never writes the BSTR output. The empty result therefore depends on the
         // proxy starting that output at null; otherwise it would read a stray pointer. The old
         // text in the caller's string must go even though the call fails.
         EXPECT_CALL(object, GetChipType(_)).WillOnce(Return(E_FAIL));
         std::string chip = "old";
         EXPECT_EQ(E_FAIL, proxy.GetChipType(chip));
         EXPECT_EQ("", chip);
     }},
    {"SetReport passes the sink",
     [](Object& object, ProgrammerProxy& proxy) {
         // A port mock serves as the sink because the test only compares its IUnknown pointer;
         // none of its own methods is expected to run.
         MockProgrammerPort sink;
         EXPECT_CALL(object, SetReport(static_cast<IUnknown*>(&sink))).WillOnce(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.SetReport(&sink));
     }},
    {"indicators and the button",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, SetFailIndicator()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetPassIndicator()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, ClearPassFailIndicator()).WillOnce(Return(Refused));
         EXPECT_CALL(object, GetProgramButtonState(_))
             .WillOnce(DoAll(SetArgPointee<0>(1), Return(S_OK)));
         EXPECT_CALL(object, ClearProgrammerButtonState()).WillOnce(Return(S_OK));
         long state = 0;
         EXPECT_EQ(S_OK, proxy.SetFailIndicator());
         EXPECT_EQ(S_OK, proxy.SetPassIndicator());
         EXPECT_EQ(Refused, proxy.ClearPassFailIndicator());
         EXPECT_EQ(S_OK, proxy.GetProgramButtonState(&state));
         EXPECT_EQ(1, state);
         EXPECT_EQ(S_OK, proxy.ClearProgrammerButtonState());
     }},
    {"capabilities: 16 bytes give four little-endian words",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, GetProgrammerCapabilities(_)).WillOnce(CapabilityBytes(16));
         ProgrammerCapabilities capabilities = Untouched;
         EXPECT_EQ(S_OK, proxy.GetProgrammerCapabilities(capabilities));
         // The first word comes from bytes 01 02 03 04 with the lowest first, so 0x04030201; the
         // last comes from bytes 13 to 16, 0D 0E 0F 10, so 0x100F0E0D.
         EXPECT_EQ((std::array<std::uint32_t, 4>{0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D}),
                   capabilities.words);
     }},
    {"capabilities: only the first 16 of 20 bytes",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, GetProgrammerCapabilities(_)).WillOnce(CapabilityBytes(20));
         ProgrammerCapabilities capabilities = Untouched;
         EXPECT_EQ(S_OK, proxy.GetProgrammerCapabilities(capabilities));
         // Bytes 17 to 20 would make a fifth word, but the record has room for four. The last word
         // must still end with byte 16, as in the case above.
         EXPECT_EQ(0x100F0E0Du, capabilities.words[3]);
     }},
    {"capabilities: 3 bytes leave the record untouched",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, GetProgrammerCapabilities(_)).WillOnce(CapabilityBytes(3));
         ProgrammerCapabilities capabilities = Untouched;
         // A short array is no error to the caller: the object's S_OK comes back unchanged, and
         // only the record shows that nothing was copied.
         EXPECT_EQ(S_OK, proxy.GetProgrammerCapabilities(capabilities));
         EXPECT_EQ(Untouched.words, capabilities.words);
     }},
    {"capabilities: no array, or 16 bytes of another type, leave the record untouched",
     [](Object& object, ProgrammerProxy& proxy) {
         // The actions are used up in order, one for each call below. The first answers S_OK
         // without writing the VARIANT, so the proxy must have initialized it before the call.
         EXPECT_CALL(object, GetProgrammerCapabilities(_))
             .WillOnce(Return(S_OK))
             .WillOnce([](VARIANT* v) {
                 // Four VT_I4 elements of 4 bytes also make 16 bytes. A check of the size alone
                 // would accept them, so the element type has to be tested too.
                 PutArray(v, VT_I4, std::vector<long>{3, 0, 0, 3});
                 return S_OK;
             });
         ProgrammerCapabilities capabilities = Untouched;
         EXPECT_EQ(S_OK, proxy.GetProgrammerCapabilities(capabilities));
         EXPECT_EQ(Untouched.words, capabilities.words);
         EXPECT_EQ(S_OK, proxy.GetProgrammerCapabilities(capabilities));
         EXPECT_EQ(Untouched.words, capabilities.words);
     }},
    {"capabilities: a failure leaves the record untouched",
     [](Object& object, ProgrammerProxy& proxy) {
         EXPECT_CALL(object, GetProgrammerCapabilities(_)).WillOnce([](VARIANT* v) {
             // The output is filled before the failure is returned, and the S_OK of this inner
             // call is dropped. The proxy must look at the result code before the data, and it
             // still has an array to free.
             CapabilityBytes(16)(v);
             return E_FAIL;
         });
         ProgrammerCapabilities capabilities = Untouched;
         EXPECT_EQ(E_FAIL, proxy.GetProgrammerCapabilities(capabilities));
         EXPECT_EQ(Untouched.words, capabilities.words);
     }},
};

// The proxies here are made from an IUnknown, so they have to query for the interface and hold a
// reference of their own. A failed expectation inside a case lets the later cases run; a proxy
// that does not hold the interface ends the whole table.
TEST(ProgrammerProxy, EachOperationAgainstAScriptedProgrammer)
{
    RunProxyCases(Cases);
}

// Made from an IProgrammer pointer instead of an IUnknown, the proxy takes the pointer as it is,
// and whoever passed it must keep the object alive. The inner block ends the proxy before the last
// check. A reference taken would show as 1 in the first check; a release at the end would be
// reported by TestComObject and leave -1.
TEST(ProgrammerProxy, AnAdoptedPointerIsNeitherReferencedNorReleased)
{
    Object object;
    {
        ProgrammerProxy proxy(static_cast<IProgrammer*>(&object));
        EXPECT_EQ(0, object.ExtraReferences());
        EXPECT_CALL(object, PowerOn()).WillOnce(Return(S_OK));
        EXPECT_EQ(S_OK, proxy.PowerOn());
    }
    EXPECT_EQ(0, object.ExtraReferences());
}

} // namespace
