// IceHighWayProxy against the real pod link (Tarnwick.dll, registered in the
// test prefix) on its NIL link, where every read gives 0xFF, and on a link
// whose transport has been closed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "IceHighWayProxy.h"
#include "ZelmException.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each test runs in its own single-threaded COM apartment with a new proxy already opened on
// "NIL". A fatal failure or skip in SetUp keeps the test body from running without a link, while
// TearDown still runs.
class PodLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        link_ = std::make_unique<IceHighWayProxy>();
        if (!link_->Interface()) {
#if ZELM_TARNWICK_BUILT
            FAIL() << "Tarnwick's IceHighWay cannot be created; is Tarnwick.dll registered?";
#else
            GTEST_SKIP() << "Tarnwick.dll is not part of this build yet";
#endif
        }
        ASSERT_EQ(S_OK, link_->SetIceInterface("NIL", ""));
    }
    void TearDown() override
    {
        // The proxy must go before CoUninitialize; left to the fixture's destructor, it would
        // release its COM interface after the apartment had closed.
        link_.reset();
        CoUninitialize();
    }

    std::unique_ptr<IceHighWayProxy> link_;
};

TEST_F(PodLink, NilReadsGiveFF)
{
    // Starts at zero so that the 0xFF bytes can only come from the read.
    Bytes data(8, 0x00);
    EXPECT_EQ(S_OK, link_->ReadRangesize(0x20, 0x00F8, data));
    EXPECT_EQ(Bytes(8, 0xFF), data);
    unsigned char status = 0x00;
    EXPECT_EQ(S_OK, link_->Read(0x00, 0x0100, status));
    EXPECT_EQ(0xFF, status);
}

TEST_F(PodLink, GetGuidOnNilGivesZeros)
{
    GUID guid;
    // The 0xAA fill proves that GetGuid itself writes the zeros.
    std::memset(&guid, 0xAA, sizeof(guid));
    EXPECT_EQ(S_OK, link_->GetGuid(guid));
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, guid));
}

TEST_F(PodLink, GetIcePortsAppendsTheParallelPorts)
{
    std::vector<std::string> ports{"kept"};
    ASSERT_EQ(S_OK, link_->GetIcePorts(ports));
    // Fatal, because begin() + 4 below would pass the end of a shorter list; further ports may
    // follow LPT3.
    ASSERT_GE(ports.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"kept", "LPT1", "LPT2", "LPT3"}),
              std::vector<std::string>(ports.begin(), ports.begin() + 4));
}

TEST_F(PodLink, AClosedLinkReadsFFAndRaisesOnRangesAndWrites)
{
    ASSERT_EQ(S_OK, link_->CloseIceInterface());
    unsigned char status = 0x00;
    EXPECT_TRUE(FAILED(link_->Read(0x00, 0x0100, status)));
    EXPECT_EQ(0xFF, status) << "a poll must not see bit 3 clear";
    EXPECT_EQ(0xFF, link_->Read(0x00, 0x0100));

    Bytes data(4, 0);
    EXPECT_THROW(link_->ReadRangesize(0x20, 0x00F8, data), CZelmException);
    EXPECT_THROW(link_->Write(0x10, 0x00FF, 0x13), CZelmException);
    Bytes sequence;
    // Queueing must succeed even on a closed link; only sending the sequence raises.
    link_->QueueWriteCmd(sequence, 0x10, 0x00FF, 0x13);
    EXPECT_THROW(link_->WriteCmdSequence(sequence), CZelmException);
}

} // namespace
