// DeviceopsProxy against a recording IDeviceops: what each operation passes,
// how answers come back into vectors and buffers, and the geometry getters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "DeviceopsProxy.h"
#include "LoftmereMocks.h"
#include "ProxyCases.h"
#include "VariantTestData.h"

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;

namespace {

using Object = StrictMock<MockDeviceops>;
using Bytes = std::vector<unsigned char>;

using Case = ProxyCase<Object, DeviceopsProxy>;

// An output block that arrives empty and is answered with `bytes`.
auto Answer(Bytes bytes, HRESULT hr = S_OK)
{
    // The lambda takes copies of `bytes` and `hr`, so it does not depend on the arguments of
    // Answer still being there when it runs. The VT_EMPTY check holds the proxy to passing a fresh
    // VARIANT, not one filled with the caller's old bytes.
    return [=](VARIANT* v) {
        EXPECT_EQ(VT_EMPTY, v->vt);
        PutBytes(v, bytes);
        return hr;
    };
}

// Each entry pairs a description with a function that first sets its expectations and then calls
// the proxy. The object is a StrictMock, so a call that no entry announced fails the test: an
// entry also proves that the proxy does nothing besides the forwarding.
const Case Cases[] = {
    {"SetReport, SetProgrammer, SetCom pass their pointers",
     [](Object& object, DeviceopsProxy& proxy) {
         // These three only lend their addresses. They are compared as IUnknown pointers, the type
         // in which the interface receives them.
         MockDeviceops a, b, c;
         EXPECT_CALL(object, SetReport(static_cast<IUnknown*>(&a))).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetProgrammer(static_cast<IUnknown*>(&b))).WillOnce(Return(S_OK));
         // Three different pointers, so that a swapped pair would not match. The E_FAIL has to
         // reach the caller unchanged.
         EXPECT_CALL(object, SetCom(static_cast<IUnknown*>(&a), static_cast<IUnknown*>(&b),
                                    static_cast<IUnknown*>(&c)))
             .WillOnce(Return(E_FAIL));
         EXPECT_EQ(S_OK, proxy.SetReport(&a));
         EXPECT_EQ(S_OK, proxy.SetProgrammer(&b));
         EXPECT_EQ(E_FAIL, proxy.SetCom(&a, &b, &c));
     }},
    {"SetDevice and SetParameters pass bytes as 0 to 255",
     [](Object& object, DeviceopsProxy& proxy) {
         // 0xFE here and 0x80 and 0xFF below have the top bit set. Widened as signed bytes they
         // would arrive as -2, -128 and -1 and miss the expectation.
         EXPECT_CALL(object, SetDevice(0x12, 0xFE)).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SetParameters(0x80, 0, 0xFF)).WillOnce(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.SetDevice(0x12, 0xFE));
         EXPECT_EQ(S_OK, proxy.SetParameters(0x80, 0, 0xFF));
     }},
    {"Stop, Run, SetBank",
     [](Object& object, DeviceopsProxy& proxy) {
         EXPECT_CALL(object, Stop()).WillOnce(Return(S_OK));
         // A failure code other than E_FAIL, to show that the proxy hands on the code it gets and
         // does not put a general one in its place.
         EXPECT_CALL(object, Run()).WillOnce(Return(static_cast<HRESULT>(0x80010001)));
         EXPECT_CALL(object, SetBank(3)).WillOnce(Return(S_OK));
         EXPECT_EQ(S_OK, proxy.Stop());
         EXPECT_EQ(static_cast<HRESULT>(0x80010001), proxy.Run());
         EXPECT_EQ(S_OK, proxy.SetBank(3));
     }},
    {"ReadIO and ReadRam fill the vector from the answer",
     [](Object& object, DeviceopsProxy& proxy) {
         // The wrapper lambda drops the address and the count, which the expectation has matched
         // already, and leaves the VARIANT to Answer. The address 0x1E0 does not fit a byte, so
         // cutting it down would be noticed.
         EXPECT_CALL(object, ReadIO(0x1E0, 1, _)).WillOnce([](LONG, LONG, VARIANT* v) {
             return Answer({0x5A})(v);
         });
         EXPECT_CALL(object, ReadRam(0xF8, 8, _)).WillOnce([](LONG, LONG, VARIANT* v) {
             return Answer(Bytes(8, 0x11))(v);
         });
         // Holds three old bytes while the answer has one: the vector has to be replaced, neither
         // appended to nor overwritten at its front. `ram` covers the start from an empty vector.
         Bytes io{1, 2, 3};
         Bytes ram;
         EXPECT_EQ(S_OK, proxy.ReadIO(0x1E0, 1, io));
         EXPECT_EQ(Bytes{0x5A}, io);
         EXPECT_EQ(S_OK, proxy.ReadRam(0xF8, 8, ram));
         EXPECT_EQ(Bytes(8, 0x11), ram);
     }},
    {"a failed ReadIO that wrote nothing empties the vector",
     [](Object& object, DeviceopsProxy& proxy) {
         // The mock fails without touching the VARIANT, which therefore stays empty. The proxy
         // still converts it, and an empty VARIANT becomes an empty vector, so the caller's old
         // bytes do not survive a failed call.
         EXPECT_CALL(object, ReadIO(0x10, 4, _)).WillOnce(Return(static_cast<HRESULT>(0x80010001)));
         Bytes io{1, 2, 3};
         EXPECT_EQ(static_cast<HRESULT>(0x80010001), proxy.ReadIO(0x10, 4, io));
         EXPECT_TRUE(io.empty());
     }},
    {"WriteIO and WriteRam pass the bytes; no bytes pass an empty VARIANT",
     [](Object& object, DeviceopsProxy& proxy) {
         EXPECT_CALL(object, WriteIO(0x1FA, 1, _)).WillOnce([](LONG, LONG, VARIANT* v) {
             EXPECT_EQ(Bytes{3}, BytesOf(v));
             return S_OK;
         });
         // The count and the data are independent: 64 is passed as given although the vector is
         // empty. The VARIANT stays VT_EMPTY; no array of length zero is made.
         EXPECT_CALL(object, WriteRam(0x10, 64, _)).WillOnce([](LONG, LONG, VARIANT* v) {
             EXPECT_EQ(VT_EMPTY, v->vt);
             return S_OK;
         });
         EXPECT_EQ(S_OK, proxy.WriteIO(0x1FA, 1, Bytes{3}));
         EXPECT_EQ(S_OK, proxy.WriteRam(0x10, 64, Bytes{}));
     }},
    {"block writes: vector in, block number, result",
     [](Object& object, DeviceopsProxy& proxy) {
         long result = 0;
         // Matches the address of `result` itself, so the proxy has to pass the caller's pointer
         // through and not one to a local of its own.
         EXPECT_CALL(object, WriteGeneral(_, 5, &result)).WillOnce([](VARIANT* v, LONG, LONG*) {
             EXPECT_EQ((Bytes{1, 2}), BytesOf(v));
             return S_OK;
         });
         // This time the callee writes through the pointer, and the 0x42 read after the call shows
         // that the value arrives with the caller.
         EXPECT_CALL(object, WriteSupervisory(_, 6, &result))
             .WillOnce([](VARIANT* v, LONG, LONG* r) {
                 EXPECT_EQ((Bytes{3}), BytesOf(v));
                 *r = 0x42;
                 return S_OK;
             });
         EXPECT_EQ(S_OK, proxy.WriteGeneral(Bytes{1, 2}, 5, &result));
         EXPECT_EQ(S_OK, proxy.WriteSupervisory(Bytes{3}, 6, &result));
         EXPECT_EQ(0x42, result);
     }},
    {"block reads: vector out, block number, result",
     [](Object& object, DeviceopsProxy& proxy) {
         long result = 0;
         EXPECT_CALL(object, ReadGeneral(_, 1, &result)).WillOnce([](VARIANT* v, LONG, LONG*) {
             return Answer({1})(v);
         });
         // EraseSupervisory stands among the reads because its block travels the same way: the
         // VARIANT goes in empty and its bytes come back in the vector.
         EXPECT_CALL(object, EraseSupervisory(_, 2, &result)).WillOnce([](VARIANT* v, LONG, LONG*) {
             return Answer({2, 2})(v);
         });
         EXPECT_CALL(object, ReadSupervisory(_, 3, &result))
             .WillOnce([](VARIANT* v, LONG, LONG* r) {
                 *r = 7;
                 return Answer(Bytes(64, 3))(v);
             });
         Bytes general, erase, supervisory;
         EXPECT_EQ(S_OK, proxy.ReadGeneral(general, 1, &result));
         EXPECT_EQ(Bytes{1}, general);
         EXPECT_EQ(S_OK, proxy.EraseSupervisory(erase, 2, &result));
         EXPECT_EQ((Bytes{2, 2}), erase);
         EXPECT_EQ(S_OK, proxy.ReadSupervisory(supervisory, 3, &result));
         EXPECT_EQ(Bytes(64, 3), supervisory);
         EXPECT_EQ(7, result);
     }},
    {"EraseAll, Calibrate0, SWBoot, Checksum, EraseBlock pass their result pointer",
     [](Object& object, DeviceopsProxy& proxy) {
         long result = 0;
         EXPECT_CALL(object, EraseAll(&result)).WillOnce(Return(S_OK));
         EXPECT_CALL(object, Calibrate0(&result)).WillOnce(Return(S_OK));
         EXPECT_CALL(object, SWBoot(&result)).WillOnce(Return(S_OK));
         // SetArgPointee<1> writes through the second argument, as gmock counts them from 0.
         EXPECT_CALL(object, Checksum(256, &result))
             .WillOnce(DoAll(SetArgPointee<1>(0x1234), Return(S_OK)));
         EXPECT_CALL(object, EraseBlock(9, &result)).WillOnce(Return(E_FAIL));
         EXPECT_EQ(S_OK, proxy.EraseAll(&result));
         EXPECT_EQ(S_OK, proxy.Calibrate0(&result));
         EXPECT_EQ(S_OK, proxy.SWBoot(&result));
         EXPECT_EQ(S_OK, proxy.Checksum(256, &result));
         EXPECT_EQ(0x1234, result);
         EXPECT_EQ(E_FAIL, proxy.EraseBlock(9, &result));
     }},
    {"ProtectBlocks and WriteBlock, pointer and vector forms",
     [](Object& object, DeviceopsProxy& proxy) {
         // Three bytes, but the first call below gives a length of 2: the VARIANT must hold 0xC0
         // and 0x03 alone. The pointer form thus goes by the length it is given.
         const unsigned char bytes[] = {0xC0, 0x03, 0xFF};
         long result = 0;
         // The two actions are used in order, one for each call: first the pointer form, then the
         // vector form with no bytes. Changing the order of the calls further down means changing
         // it here.
         EXPECT_CALL(object, ProtectBlocks(_, &result))
             .WillOnce([](VARIANT* v, LONG*) {
                 EXPECT_EQ((Bytes{0xC0, 0x03}), BytesOf(v));
                 return S_OK;
             })
             .WillOnce([](VARIANT* v, LONG*) {
                 EXPECT_EQ(VT_EMPTY, v->vt);
                 return static_cast<HRESULT>(0x8003000C);
             });
         // Both forms have to arrive at the same interface method with block number 4. In the
         // pointer form the length 3 stands before the block number, so a mix-up of the two would
         // not match.
         EXPECT_CALL(object, WriteBlock(_, 4, &result))
             .WillOnce([](VARIANT* v, LONG, LONG*) {
                 EXPECT_EQ((Bytes{0xC0, 0x03, 0xFF}), BytesOf(v));
                 return S_OK;
             })
             .WillOnce([](VARIANT* v, LONG, LONG*) {
                 EXPECT_EQ(Bytes(64, 0xEE), BytesOf(v));
                 return S_OK;
             });
         EXPECT_EQ(S_OK, proxy.ProtectBlocks(bytes, 2, &result));
         EXPECT_EQ(static_cast<HRESULT>(0x8003000C), proxy.ProtectBlocks(Bytes{}, &result));
         EXPECT_EQ(S_OK, proxy.WriteBlock(bytes, 3, 4, &result));
         EXPECT_EQ(S_OK, proxy.WriteBlock(Bytes(64, 0xEE), 4, &result));
     }},
    {"TableRead",
     [](Object& object, DeviceopsProxy& proxy) {
         long xa = 0;
         long result = 0;
         // Two outputs of different kinds in one call: `xa` is written directly through the
         // caller's pointer, while the table comes back in a VARIANT and is converted.
         EXPECT_CALL(object, TableRead(&xa, _, 2, &result))
             .WillOnce([](LONG* x, VARIANT* v, LONG, LONG*) {
                 *x = 0x7F;
                 return Answer({1, 2, 3, 4, 5, 6, 7, 8})(v);
             });
         Bytes table;
         EXPECT_EQ(S_OK, proxy.TableRead(&xa, table, 2, &result));
         EXPECT_EQ(0x7F, xa);
         EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), table);
     }},
    {"ReadBlock asks for the vector's length",
     [](Object& object, DeviceopsProxy& proxy) {
         long result = 0;
         // The 64 is not an argument of the proxy's call; it is the size of the vector. Callers
         // therefore have to size the vector before the call to say how much they want.
         EXPECT_CALL(object, ReadBlock(_, 12, 64, &result))
             .WillOnce([](VARIANT* v, LONG, LONG, LONG*) { return Answer(Bytes(64, 0x5A))(v); });
         Bytes block(64, 0);
         EXPECT_EQ(S_OK, proxy.ReadBlock(block, 12, &result));
         EXPECT_EQ(Bytes(64, 0x5A), block);
     }},
    {"the buffer form of ReadBlock copies at most the buffer's length",
     [](Object& object, DeviceopsProxy& proxy) {
         long result = 0;
         // Three answers for three calls: more bytes than asked for, fewer, and a failure. The
         // interface takes the block number before the length, 1 and then 64, while the proxy's
         // buffer form takes the length first.
         EXPECT_CALL(object, ReadBlock(_, 1, 64, &result))
             .WillOnce([](VARIANT* v, LONG, LONG, LONG*) { return Answer(Bytes(80, 0xA5))(v); })
             .WillOnce([](VARIANT* v, LONG, LONG, LONG*) { return Answer(Bytes(10, 0x11))(v); })
             .WillOnce(Return(E_FAIL));
         // Eight bytes longer than the length passed on, so that the 0xEE behind the first 64
         // would show a write past the given length.
         unsigned char buffer[72];
         std::fill(std::begin(buffer), std::end(buffer), 0xEE);
         // 80 bytes arrive for a length of 64, and the smaller number is copied, 64.
         EXPECT_EQ(S_OK, proxy.ReadBlock(buffer, 64, 1, &result));
         EXPECT_EQ(Bytes(64, 0xA5), Bytes(buffer, buffer + 64));
         EXPECT_EQ(Bytes(8, 0xEE), Bytes(buffer + 64, buffer + 72)) << "past the given length";

         // The smaller number is now the answer's: 10 bytes are copied, and the 54 behind them
         // still hold 0xA5 from the first call. The buffer is not cleared, so a caller cannot tell
         // from it how many bytes came.
         EXPECT_EQ(S_OK, proxy.ReadBlock(buffer, 64, 1, &result));
         EXPECT_EQ(Bytes(10, 0x11), Bytes(buffer, buffer + 10));
         EXPECT_EQ(Bytes(54, 0xA5), Bytes(buffer + 10, buffer + 64))
             << "the rest keeps what it held";

         EXPECT_EQ(E_FAIL, proxy.ReadBlock(buffer, 64, 1, &result));
         EXPECT_EQ(Bytes(10, 0x11), Bytes(buffer, buffer + 10)) << "a failed read copies nothing";
     }},
    {"the geometry getters return the number written",
     [](Object& object, DeviceopsProxy& proxy) {
         // The getters have no room for an HRESULT, so the proxy passes a local number and returns
         // what the call put there.
         EXPECT_CALL(object, GetFlashBanks(_)).WillOnce(DoAll(SetArgPointee<0>(4), Return(S_OK)));
         EXPECT_CALL(object, GetFlashBlocksPerBank(_))
             .WillOnce(DoAll(SetArgPointee<0>(128), Return(S_OK)));
         EXPECT_CALL(object, GetFlashSectorSize(_))
             .WillOnce(DoAll(SetArgPointee<0>(64), Return(S_OK)));
         EXPECT_EQ(4, proxy.GetFlashBanks());
         EXPECT_EQ(128, proxy.GetFlashBlocksPerBank());
         EXPECT_EQ(64, proxy.GetFlashSectorSize());
     }},
    {"the geometry getters return 0 when the call fails without writing",
     [](Object& object, DeviceopsProxy& proxy) {
         EXPECT_CALL(object, GetFlashBanks(_)).WillOnce(Return(E_FAIL));
         EXPECT_CALL(object, GetFlashBlocksPerBank(_)).WillOnce(Return(E_FAIL));
         // This call writes 512 and still fails. The expected 0 shows that the getter goes by the
         // HRESULT and drops a number that came with a failure.
         EXPECT_CALL(object, GetFlashSectorSize(_))
             .WillOnce(DoAll(SetArgPointee<0>(512), Return(E_FAIL)));
         EXPECT_EQ(0, proxy.GetFlashBanks());
         EXPECT_EQ(0, proxy.GetFlashBlocksPerBank());
         EXPECT_EQ(0, proxy.GetFlashSectorSize());
     }},
};

// One test runs the whole table, so a new operation is covered by adding an entry to it.
TEST(DeviceopsProxy, EachOperationAgainstARecordingDeviceops)
{
    RunProxyCases(Cases);
}

TEST(DeviceopsProxy, WithoutAnInterfaceNothingIsCalledAndTheGettersGiveZero)
{
    // This object does not offer IDeviceops, so the proxy's query finds nothing and its interface
    // pointer stays null. The assertion makes sure of that, since the rest of the test depends on
    // it.
    MockProgrammer notDeviceops;
    DeviceopsProxy proxy(static_cast<IUnknown*>(&notDeviceops));
    ASSERT_EQ(nullptr, proxy.Interface());
    EXPECT_EQ(0, proxy.GetFlashBanks());
    EXPECT_EQ(0, proxy.GetFlashBlocksPerBank());
    EXPECT_EQ(0, proxy.GetFlashSectorSize());

    // The outputs are filled beforehand to show that they are left alone. This differs from a
    // failed call on a real interface, which empties the vector: here the proxy returns E_FAIL
    // before any conversion.
    Bytes data{1, 2};
    unsigned char buffer[4] = {9, 9, 9, 9};
    long result = 5;
    EXPECT_EQ(E_FAIL, proxy.ReadIO(0, 2, data));
    EXPECT_EQ(E_FAIL, proxy.ReadBlock(buffer, 4, 0, &result));
    // `result` is passed for both number outputs, so the one check for 5 below covers them both.
    EXPECT_EQ(E_FAIL, proxy.TableRead(&result, data, 0, &result));
    EXPECT_EQ((Bytes{1, 2}), data);
    EXPECT_EQ((Bytes{9, 9, 9, 9}), Bytes(buffer, buffer + 4));
    EXPECT_EQ(5, result);
    // An input operation and one without data give E_FAIL as well, so a caller gets an error and
    // not a crash on the null interface.
    EXPECT_EQ(E_FAIL, proxy.ProtectBlocks(data, &result));
    EXPECT_EQ(E_FAIL, proxy.Stop());
    // The failed query must not have left a reference on the object.
    EXPECT_EQ(0, notDeviceops.ExtraReferences());
}

} // namespace
