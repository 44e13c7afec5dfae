// ProgrammerPortProxy against a scripted ProgrammerPort: port lists and handle
// lists are read only when they are arrays of the expected type, and every
// other operation makes its one call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "ProgrammerPortProxy.h"
#include "ProgrammingObjectMocks.h"
#include "ProxyCases.h"
#include "VariantTestData.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

namespace {

using Object = StrictMock<MockProgrammerPort>;
using Names = std::vector<std::string>;

using Case = ProxyCase<Object, ProgrammerPortProxy>;

// One scripted GetPorts answer. `ports` is the whole list expected afterwards, whatever the vector
// held before the call.
struct PortListCase {
    const char* name;
    std::function<HRESULT(VARIANT*)> answer;
    HRESULT expected;
    Names ports;
};

// Must stay above PortListCases: objects in one source file are initialised in order of
// definition, and the first row reads Sample.narrow while the table is built.
const TextSample Sample;

const PortListCase PortListCases[] = {
    {"an array of BSTRs",
     [](VARIANT* v) {
         PutNames(v, {L"LPT1", L"USB/" + Sample.wide});
         return S_OK;
     },
     S_OK,
     {"LPT1", "USB/" + Sample.narrow}},
    {"a VARIANT left untouched", [](VARIANT*) { return S_OK; }, S_OK, {}},
    {"an array of VARIANTs holding BSTRs",
     [](VARIANT* v) {
         // The same kind of list in its other accepted form, where each element is a VARIANT that
         // holds the BSTR instead of the BSTR itself.
         PutNames(v, {L"LPT1", L"LPT2", L"LPT3"}, true);
         return S_OK;
     },
     S_OK,
     {"LPT1", "LPT2", "LPT3"}},
    {"an array of VT_I4 is not read",
     [](VARIANT* v) {
         // An array of the wrong element type counts as an empty list, not an error: the answer
         // stays S_OK.
         PutArray(v, VT_I4, std::vector<long>{0x1000, 0x2000});
         return S_OK;
     },
     S_OK,
     {}},
    {"a VARIANT array with a number among the names is not read",
     [](VARIANT* v) {
         PutNames(v, {L"LPT1"}, true);
         LONG index = 0;
         VARIANT number;
         VariantInit(&number);
         number.vt = VT_I4;
         number.lVal = 7;
         // Puts the number 7 at index 0, in place of the name. The array's element type is still
         // VT_VARIANT, so only a look at the element's own vt can tell that it is no string.
         SafeArrayPutElement(v->parray, &index, &number);
         return S_OK;
     },
     S_OK,
     {}},
    {"a positive success code is answered as S_OK",
     [](VARIANT* v) {
         // S_FALSE is 1, a success, so the list is read; the code itself is flattened to S_OK,
         // unlike the 3 that ProgramDeviceProxy::Verify hands on.
         PutNames(v, {L"NIL"});
         return S_FALSE;
     },
     S_OK,
     {"NIL"}},
    {"a failure answers E_FAIL",
     [](VARIANT* v) {
         // The list is filled in although the call fails. LPT1 must not appear, and the object's
         // own error code is replaced by E_FAIL.
         PutNames(v, {L"LPT1"});
         return static_cast<HRESULT>(0xC0045A1D);
     },
     E_FAIL,
     {}},
};

// One scripted USBRegisterNotification answer. A success without a usable array is reported as
// NoHandleArray, while a failure keeps its own code; both leave the handle list empty.
struct HandleCase {
    const char* name;
    std::function<HRESULT(LONG, VARIANT*)> answer;
    HRESULT expected;
    std::vector<long> handles;
};

const HandleCase HandleCases[] = {
    {"a 32-bit array",
     [](LONG, VARIANT* v) {
         PutArray(v, VT_I4, std::vector<long>{0x11, 0x22});
         return S_OK;
     },
     S_OK,
     {0x11, 0x22}},
    {"no array", [](LONG, VARIANT*) { return S_OK; }, ProgrammerPortProxy::NoHandleArray, {}},
    {"an array of bytes is not read",
     [](LONG, VARIANT* v) {
         // Five elements of one byte each: taking them for five 32-bit handles would read far past
         // the end of the data.
         PutBytes(v, {1, 2, 3, 4, 5});
         return S_OK;
     },
     ProgrammerPortProxy::NoHandleArray,
     {}},
    {"a failure", [](LONG, VARIANT*) { return E_ACCESSDENIED; }, E_ACCESSDENIED, {}},
};

const Case Cases[] = {
    {"ClosePort answers S_OK whatever the object answered",
     [](Object& object, ProgrammerPortProxy& proxy) {
         EXPECT_CALL(object, ClosePort()).WillOnce(Return(E_FAIL));
         EXPECT_EQ(S_OK, proxy.ClosePort());
     }},
    {"GetLastError",
     [](Object& object, ProgrammerPortProxy& proxy) {
         EXPECT_CALL(object, GetLastError(_)).WillOnce([](BSTR* text) {
             *text = SysAllocString(L"port NIL2 not found");
             return S_OK;
         });
         appframe::String text;
         EXPECT_EQ(S_OK, proxy.GetLastError(text));
         EXPECT_EQ("port NIL2 not found", text);
     }},
    {"IsPortOpen starts from 0",
     [](Object& object, ProgrammerPortProxy& proxy) {
         // The first answer fails without writing, so the 0 seen after `open` was 7 must have been
         // stored by the proxy. The second answer shows that a written value still gets through.
         EXPECT_CALL(object, IsPortOpen(_))
             .WillOnce(Return(E_FAIL))
             .WillOnce(DoAll(SetArgPointee<0>(1), Return(S_OK)));
         long open = 7;
         EXPECT_EQ(E_FAIL, proxy.IsPortOpen(&open));
         EXPECT_EQ(0, open);
         EXPECT_EQ(S_OK, proxy.IsPortOpen(&open));
         EXPECT_EQ(1, open);
     }},
    {"OpenPort, SetDirectory, SetOptions as UTF-8",
     [](Object& object, ProgrammerPortProxy& proxy) {
         EXPECT_CALL(object, OpenPort(BstrIs(L"USB/" + Sample.wide))).WillOnce(Return(E_FAIL));
         EXPECT_CALL(object, SetDirectory(BstrIs(L"C:\\Zelm"))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetOptions(BstrIs(L"-r"))).WillOnce(Return(S_OK));
         EXPECT_EQ(E_FAIL, proxy.OpenPort("USB/" + Sample.narrow));
         EXPECT_EQ(S_OK, proxy.SetDirectory("C:\\Zelm"));
         EXPECT_EQ(S_OK, proxy.SetOptions(appframe::String("-r")));
     }},
    {"USBUnRegisterNotification passes a VT_I4 array",
     [](Object& object, ProgrammerPortProxy& proxy) {
         EXPECT_CALL(object, USBUnRegisterNotification(_)).WillOnce([](VARIANT* v) {
             // Checks the element type as well as the values, and the negative handle shows that
             // the sign survives. The extra parentheses keep the comma in the braces from
             // splitting the macro's arguments.
             EXPECT_EQ((std::vector<long>{5, -6}), ElementsOf<long>(v, VT_I4));
             return S_OK;
         });
         EXPECT_EQ(S_OK, proxy.USBUnRegisterNotification({5, -6}));
     }},
    {"SetReport, CheckPort, GetInterface",
     [](Object& object, ProgrammerPortProxy& proxy) {
         MockProgrammerPort sink;
         EXPECT_CALL(object, SetReport(static_cast<IUnknown*>(&sink))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, CheckPort(9)).WillOnce(Return(S_OK));
         IProgrammerPort* held = nullptr;
         EXPECT_EQ(S_OK, proxy.SetReport(&sink));
         EXPECT_EQ(S_OK, proxy.CheckPort(9));
         EXPECT_EQ(S_OK, proxy.GetInterface(&held));
         EXPECT_EQ(static_cast<IProgrammerPort*>(&object), held);
     }},
    {"GetTransport hands on a borrowed pointer, null on failure",
     [](Object& object, ProgrammerPortProxy& proxy) {
         MockProgrammerPort transport;
         // The second answer returns E_FAIL without touching its output, so the null result cannot
         // come from the object; the proxy's own pointer has to start as null.
         EXPECT_CALL(object, GetTransport(_))
             .WillOnce([&](IUnknown** out) { return HandOut(&transport, out); })
             .WillOnce(Return(E_FAIL));
         EXPECT_EQ(static_cast<IUnknown*>(&transport), proxy.GetTransport());
         EXPECT_EQ(0, transport.ExtraReferences());
         EXPECT_EQ(nullptr, proxy.GetTransport());
     }},
};

TEST(ProgrammerPortProxy, EachOperationAgainstAScriptedPort)
{
    // No setup is passed, unlike for ProgramDeviceProxy: a Close call on destruction is not
    // expected here.
    RunProxyCases(Cases);
}

TEST(ProgrammerPortProxy, GetPortsReadsOnlyArraysOfNames)
{
    for (const PortListCase& c : PortListCases) {
        SCOPED_TRACE(c.name);
        Object object;
        ProgrammerPortProxy proxy(static_cast<IUnknown*>(&object));
        EXPECT_CALL(object, GetPorts(_)).WillOnce([&](VARIANT* v) {
            // An empty VARIANT going in is what lets an untouched one be recognised as no list.
            EXPECT_EQ(VT_EMPTY, v->vt);
            return c.answer(v);
        });
        // The old entry must be gone in each row, including the failing one, so the vector is
        // replaced or cleared and not appended to.
        Names ports{"stale"};
        EXPECT_EQ(c.expected, proxy.GetPorts(ports));
        EXPECT_EQ(c.ports, ports);
        // Read while the proxy is still alive: built from an IUnknown, it holds one reference of
        // its own, and GetPorts must not change that.
        EXPECT_EQ(1, object.ExtraReferences());
    }
}

TEST(ProgrammerPortProxy, USBRegisterNotificationReadsOnlyA32BitArray)
{
    for (const HandleCase& c : HandleCases) {
        SCOPED_TRACE(c.name);
        Object object;
        ProgrammerPortProxy proxy(static_cast<IUnknown*>(&object));
        EXPECT_CALL(object, USBRegisterNotification(0x1234, _)).WillOnce([&](LONG w, VARIANT* v) {
            EXPECT_EQ(VT_EMPTY, v->vt);
            return c.answer(w, v);
        });
        // Three old handles against at most two new ones, so a leftover at the end would show, as
        // would a list kept after a failure.
        std::vector<long> handles{99, 98, 97};
        EXPECT_EQ(c.expected, proxy.USBRegisterNotification(0x1234, handles));
        EXPECT_EQ(c.handles, handles);
    }
}

} // namespace
