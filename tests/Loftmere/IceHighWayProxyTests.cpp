// IceHighWayProxy against a scripted pod link: what each operation passes and
// what it makes of failures; a link without a transport must neither look
// like a finished pod nor swallow writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "IceHighWayProxy.h"
#include "LoftmereMocks.h"
#include "PodLinkErrors.h"
#include "ProxyCases.h"
#include "VariantTestData.h"
#include "ZelmException.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

namespace {

using Object = StrictMock<MockIceHighWay>;
using Bytes = std::vector<unsigned char>;
using Names = std::vector<std::string>;

using Case = ProxyCase<Object, IceHighWayProxy>;

// The code of the CZelmException that `body` throws, or S_OK when none.
template <typename Body> HRESULT ThrownCode(Body body)
{
    // Only CZelmException is turned into a code; any other exception passes through to the test
    // framework. The value `body` returns is dropped, so a proxy call that merely returns E_FAIL
    // still gives S_OK here. That is how the cases tell a thrown failure from a returned one.
    try {
        body();
    } catch (const CZelmException& e) {
        return e.Code();
    }
    return S_OK;
}

// Each entry pairs a name with a body that scripts the link first and then calls the proxy.
// Because Object is a StrictMock, a link call without an expectation fails the case, so the
// expectations are the full list of calls the proxy may make.
const Case Cases[] = {
    {"GetIcePorts appends the link's names to the caller's",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, GetIcePorts(_)).WillOnce([](VARIANT* v) {
             PutNames(v, {L"LPT1", L"USB/42"}, true);
             return S_OK;
         });
         // The list starts with one name so that appending can be told from replacing: "NIL" has
         // to stay in front of the two names from the link.
         Names ports{"NIL"};
         EXPECT_EQ(S_OK, proxy.GetIcePorts(ports));
         EXPECT_EQ((Names{"NIL", "LPT1", "USB/42"}), ports);
     }},
    {"GetIcePorts answers the link's failure and appends nothing",
     [](Object& object, IceHighWayProxy& proxy) {
         // The mock leaves the VARIANT alone and only answers a code. The proxy hands that code
         // back as its result; it does not throw, as the write operations do.
         EXPECT_CALL(object, GetIcePorts(_)).WillOnce(Return(ICE_E_DEVICEBOOTING));
         Names ports{"NIL"};
         EXPECT_EQ(ICE_E_DEVICEBOOTING, proxy.GetIcePorts(ports));
         EXPECT_EQ(Names{"NIL"}, ports);
     }},
    {"GetIcePorts reads no other array",
     [](Object& object, IceHighWayProxy& proxy) {
         // The link reports success but delivers bytes where names belong. The proxy keeps S_OK
         // and adds nothing, so a caller can't take S_OK as proof that a list of names arrived.
         EXPECT_CALL(object, GetIcePorts(_)).WillOnce([](VARIANT* v) {
             PutBytes(v, {'L', 'P', 'T'});
             return S_OK;
         });
         Names ports;
         EXPECT_EQ(S_OK, proxy.GetIcePorts(ports));
         EXPECT_TRUE(ports.empty());
     }},
    {"Write and Read pass space and address",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, Write(0x10, 0x00FF, 0x13)).WillOnce(Return(S_OK));
         // Both Read overloads end in this one link method, hence WillRepeatedly. SetArgPointee
         // counts from zero, so index 2 is the pointer the value comes back through.
         EXPECT_CALL(object, Read(0x00, 0x0100, _))
             .WillRepeatedly(DoAll(SetArgPointee<2>(0x08), Return(S_OK)));
         unsigned char status = 0;
         EXPECT_EQ(S_OK, proxy.Write(0x10, 0x00FF, 0x13));
         EXPECT_EQ(S_OK, proxy.Read(0x00, 0x0100, status));
         EXPECT_EQ(0x08, status);
         // The two-argument form returns the byte read, not an HRESULT.
         EXPECT_EQ(0x08, proxy.Read(0x00, 0x0100));
     }},
    {"a failed Read gives 0xFF in both forms",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, Read(0x00, 0x0100, _)).WillRepeatedly(Return(E_FAIL));
         // Starts at 0x00, and the failing mock writes nothing, so the 0xFF expected below can
         // only come from the proxy.
         unsigned char status = 0x00;
         EXPECT_EQ(E_FAIL, proxy.Read(0x00, 0x0100, status));
         EXPECT_EQ(0xFF, status);
         // In this form a failure looks the same as a register that really holds 0xFF; only the
         // three-argument form also gives the code.
         EXPECT_EQ(0xFF, proxy.Read(0x00, 0x0100));
     }},
    {"failed writes throw",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, Write(_, _, _)).WillOnce(Return(E_FAIL));
         EXPECT_CALL(object, WriteRange(_, _, _)).WillOnce(Return(E_FAIL));
         EXPECT_CALL(object, WriteCmdSequence(_)).WillOnce(Return(E_FAIL));
         EXPECT_EQ(E_FAIL, ThrownCode([&] { proxy.Write(0x10, 0xFF, 0x12); }));
         EXPECT_EQ(E_FAIL, ThrownCode([&] { proxy.WriteRange(0x20, 0x10, Bytes{1}); }));
         EXPECT_EQ(E_FAIL, ThrownCode([&] { proxy.WriteCmdSequence(Bytes{0x10, 0, 0xFF, 0x13}); }));
     }},
    {"WriteRange and WriteCmdSequence pass byte arrays",
     [](Object& object, IceHighWayProxy& proxy) {
         // The array is checked inside the action, while the call is still running and the VARIANT
         // is the proxy's live argument.
         EXPECT_CALL(object, WriteRange(0x10, 0x00FA, _)).WillOnce([](int, short, VARIANT* v) {
             EXPECT_EQ(Bytes{3}, BytesOf(v));
             return S_OK;
         });
         EXPECT_CALL(object, WriteCmdSequence(_)).WillOnce([](VARIANT* v) {
             EXPECT_EQ((Bytes{0x30, 0x01, 0x02, 0x40}), BytesOf(v));
             return S_OK;
         });
         Bytes sequence;
         EXPECT_EQ(S_OK, proxy.WriteRange(0x10, 0x00FA, Bytes{3}));
         // Queueing only extends `sequence`; it makes no link call. The address goes in high byte
         // first, so space 0x30, address 0x0102 and value 0x40 become 30 01 02 40.
         EXPECT_EQ(S_OK, proxy.QueueWriteCmd(sequence, 0x30, 0x0102, 0x40));
         EXPECT_EQ(S_OK, proxy.WriteCmdSequence(sequence));
     }},
    {"ReadRangesize asks for the vector's length and takes the answer",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, ReadRangesize(0x10, 0x01E0, 3, _))
             .WillOnce([](char, short, short, VARIANT* v) {
                 PutBytes(v, {7, 8});
                 return S_OK;
             });
         // The vector's length is the request: three bytes are asked for. The link answers two,
         // and the vector must shrink to those two rather than keep a stale third element.
         Bytes data(3, 0);
         EXPECT_EQ(S_OK, proxy.ReadRangesize(0x10, 0x01E0, data));
         EXPECT_EQ((Bytes{7, 8}), data);
     }},
    {"range reads without a byte array throw",
     [](Object& object, IceHighWayProxy& proxy) {
         // The three answers are used up in this order by the three ReadRangesize calls below: a
         // failure, a success that leaves the VARIANT unfilled, and a success with 16-bit elements
         // instead of bytes.
         EXPECT_CALL(object, ReadRangesize(_, _, _, _))
             .WillOnce(Return(E_FAIL))
             .WillOnce(Return(S_OK))
             .WillOnce([](char, short, short, VARIANT* v) {
                 PutArray(v, VT_UI2, std::vector<unsigned short>{1});
                 return S_OK;
             });
         EXPECT_CALL(object, ReadIndirect(_, _, _)).WillOnce(Return(S_OK));
         Bytes data(4, 0);
         EXPECT_EQ(E_FAIL, ThrownCode([&] { proxy.ReadRangesize(0x20, 0, data); }));
         // The link said S_OK here, so there is no link code to pass on; the case only requires
         // that the exception carries something other than S_OK.
         EXPECT_NE(S_OK, ThrownCode([&] { proxy.ReadRangesize(0x20, 0, data); }));
         EXPECT_NE(S_OK, ThrownCode([&] { proxy.ReadRangesize(0x20, 0, data); }));
         EXPECT_NE(S_OK, ThrownCode([&] { proxy.ReadIndirect(0x20, {1, 2}, data); }));
     }},
    {"ReadIndirect passes a 16-bit address array",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, ReadIndirect(0x20, _, _))
             .WillOnce([](int, VARIANT* addresses, VARIANT* v) {
                 // 0x1FF does not fit in a byte, so it would be cut short if the addresses were
                 // passed as a byte array.
                 EXPECT_EQ((std::vector<unsigned short>{0xF8, 0x1FF}),
                           ElementsOf<unsigned short>(addresses, VT_UI2));
                 PutBytes(v, {0xAA, 0xBB});
                 return S_OK;
             });
         Bytes values;
         EXPECT_EQ(S_OK, proxy.ReadIndirect(0x20, {0xF8, 0x1FF}, values));
         EXPECT_EQ((Bytes{0xAA, 0xBB}), values);
     }},
    {"GetGuid copies 16 bytes and ignores fewer",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, GetGuid(_))
             .WillOnce([](VARIANT* v) {
                 Bytes bytes(16);
                 for (size_t i = 0; i < bytes.size(); ++i) {
                     // Sixteen different values, 0x10 to 0x1F, so that a misplaced byte shows up
                     // in the fields checked below.
                     bytes[i] = static_cast<unsigned char>(0x10 + i);
                 }
                 PutBytes(v, bytes);
                 return S_OK;
             })
             .WillOnce([](VARIANT* v) {
                 PutBytes(v, {1, 2, 3});
                 return S_OK;
             });
         GUID guid{};
         EXPECT_EQ(S_OK, proxy.GetGuid(guid));
         // Data1 covers the first four bytes, 10 11 12 13, read as a little-endian number:
         // 0x13121110. Data4[7] is the last byte, 0x10 + 15 = 0x1F.
         EXPECT_EQ(0x13121110u, guid.Data1);
         EXPECT_EQ(0x1F, guid.Data4[7]);
         // The same `guid` is used again on purpose: the three-byte answer still gives S_OK, and
         // the earlier value has to survive it.
         EXPECT_EQ(S_OK, proxy.GetGuid(guid));
         EXPECT_EQ(0x13121110u, guid.Data1) << "three bytes leave the GUID untouched";
     }},
    {"the boolean operations",
     [](Object& object, IceHighWayProxy& proxy) {
         EXPECT_CALL(object, IsLinkOpen()).WillOnce(Return(E_FAIL));
         EXPECT_CALL(object, TestInterruptFlag()).WillOnce(Return(S_OK));
         // Both answers set the flag to 1 and differ only in the code. The second must read as
         // false, so the flag counts only when the call succeeded.
         EXPECT_CALL(object, IsFPGAProgrammed(_))
             .WillOnce(DoAll(SetArgPointee<0>(1), Return(S_OK)))
             .WillOnce(DoAll(SetArgPointee<0>(1), Return(E_FAIL)));
         EXPECT_CALL(object, ProgramFPGA(_)).WillOnce([](VARIANT* v) {
             EXPECT_EQ((Bytes{0xDE, 0xAD}), BytesOf(v));
             return S_OK;
         });
         const unsigned char bitstream[] = {0xDE, 0xAD};
         EXPECT_FALSE(proxy.IsLinkOpen());
         EXPECT_TRUE(proxy.TestInterruptFlag());
         EXPECT_TRUE(proxy.IsFPGAProgrammed());
         EXPECT_FALSE(proxy.IsFPGAProgrammed());
         EXPECT_TRUE(proxy.ProgramFPGA(bitstream, 2));
     }},
    {"the forwarding operations answer the link's code",
     [](Object& object, IceHighWayProxy& proxy) {
         ULONG handle = 0;
         EXPECT_CALL(object, SetIceInterface(BstrIs(L"NIL"), BstrIs(L"C:\\Zelm")))
             .WillOnce(Return(ICE_E_BADPORT));
         EXPECT_CALL(object, SetFPGAProgrammed(1)).WillOnce(Return(S_OK));
         EXPECT_CALL(object, TransportIntegrity()).WillOnce(Return(ICE_E_INTEGRITY));
         EXPECT_CALL(object, Disable_Cache()).WillOnce(Return(S_OK));
         EXPECT_CALL(object, CloseIceInterface()).WillOnce(Return(S_OK));
         // Matches on the address of `handle`, so the proxy has to pass the caller's own pointer
         // through, not that of a local copy.
         EXPECT_CALL(object, USBRegisterNotification(0x99, &handle)).WillOnce(Return(E_FAIL));
         EXPECT_EQ(ICE_E_BADPORT, proxy.SetIceInterface("NIL", "C:\\Zelm"));
         EXPECT_EQ(S_OK, proxy.SetFPGAProgrammed(1));
         EXPECT_EQ(ICE_E_INTEGRITY, proxy.TransportIntegrity());
         EXPECT_EQ(S_OK, proxy.Disable_Cache());
         EXPECT_EQ(S_OK, proxy.CloseIceInterface());
         EXPECT_EQ(E_FAIL, proxy.USBRegisterNotification(0x99, &handle));
     }},
};

TEST(IceHighWayProxy, EachOperationAgainstAScriptedLink)
{
    RunProxyCases(Cases);
}

TEST(IceHighWayProxy, WithoutAnInterfaceOnlyQueueWriteCmdWorks)
{
    // The cast gives the null pointer the type IUnknown*, which selects the constructor. With no
    // link behind the proxy, each call below shows what it does on its own.
    IceHighWayProxy proxy(static_cast<IUnknown*>(nullptr));
    Bytes sequence{0xAA};
    EXPECT_EQ(S_OK, proxy.QueueWriteCmd(sequence, 0x30, 0x0102, 0x40));
    // The 0xAA already queued stays first; the new command is added after it.
    EXPECT_EQ((Bytes{0xAA, 0x30, 0x01, 0x02, 0x40}), sequence);

    unsigned char data = 0x12;
    Bytes range{1, 2};
    Names ports{"NIL"};
    GUID guid{0x1234, 0, 0, {}};
    EXPECT_EQ(E_FAIL, proxy.Read(0, 0x100, data));
    // Unlike a read that the link fails, which sets the byte to 0xFF, a read without an interface
    // leaves the caller's value as it was.
    EXPECT_EQ(0x12, data);
    // Here E_FAIL is returned, while a failure reported by the link is thrown. A caller of the
    // range reads and writes therefore has to handle both the result and the exception.
    EXPECT_EQ(E_FAIL, proxy.ReadRangesize(0x20, 0, range));
    EXPECT_EQ((Bytes{1, 2}), range);
    EXPECT_EQ(E_FAIL, proxy.GetIcePorts(ports));
    EXPECT_EQ(Names{"NIL"}, ports);
    EXPECT_EQ(E_FAIL, proxy.GetGuid(guid));
    EXPECT_EQ(0x1234u, guid.Data1);
    EXPECT_EQ(E_FAIL, proxy.Write(0x10, 0xFF, 0x13));
    EXPECT_EQ(E_FAIL, proxy.WriteCmdSequence(sequence));
    // False covers this case as well as a link that answers a failure, so the boolean alone does
    // not tell them apart.
    EXPECT_FALSE(proxy.IsLinkOpen());
    EXPECT_FALSE(proxy.IsFPGAProgrammed());
    EXPECT_EQ(E_FAIL, proxy.SetIceInterface("NIL", ""));
    EXPECT_EQ(E_FAIL, proxy.CloseIceInterface());
}

} // namespace
