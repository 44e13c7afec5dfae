// The NIL link: what every operation answers without a pod.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "NilTransport.h"

namespace {

TEST(NilTransport, AnswersEveryReadWithFFAndRefusesWhatNeedsAPod)
{
    CNilTransport nil;
    EXPECT_FALSE(nil.IsLinkOpen());
    EXPECT_EQ(nil.TransportIntegrity(), S_OK);
    EXPECT_EQ(nil.IsIceAlive(), E_FAIL);
    EXPECT_EQ(nil.Read(0x00, 0x122), 0xFF);
    EXPECT_EQ(nil.ReadModifyWrite(0x00, 0x122, 0x0F, 0x05), 0xFF);

    // The 0x12 filler differs from the expected 0xFF, so a call that left the vector alone would
    // fail the comparison.
    ByteVector range(5, 0x12);
    // Five bytes from 0xFFFE run past the last address 0xFFFF; this link still fills the whole
    // range and does not throw.
    nil.ReadRange(0x01, 0xFFFE, range);
    EXPECT_EQ(range, ByteVector(5, 0xFF));

    // Starts empty, so the call itself has to size it: three addresses give three bytes.
    ByteVector values;
    nil.ReadIndirect(0x10, {0x0001, 0x0100, 0xFFFF}, values);
    EXPECT_EQ(values, ByteVector(3, 0xFF));

    ByteVector sequence = {0x40, 0x01, 0x22, 0x00};
    EXPECT_EQ(nil.RunCommand(sequence), E_FAIL);
    EXPECT_EQ(nil.ProgramFPGA(nullptr, 0), E_FAIL);
    EXPECT_FALSE(nil.WriteFlashImage({1, 2}));
    EXPECT_FALSE(nil.WriteFlashProtection({1}));
    EXPECT_EQ(nil.SpareOperation(7), E_FAIL);
    EXPECT_FALSE(nil.TestInterruptFlag());
    EXPECT_EQ(nil.Disable_Cache(), S_OK);
    EXPECT_EQ(nil.Enable_Cache(), S_OK);
    EXPECT_EQ(nil.SetCacheParameters(ByteVector(4).data()), S_OK);
    EXPECT_EQ(nil.SetRamPage(3), E_FAIL);
    EXPECT_EQ(nil.SetTimeout(500), E_FAIL);

    // Starts at 0 to show that the call sets the page to 0xFF even though it answers E_FAIL.
    std::uint8_t page = 0;
    EXPECT_EQ(nil.GetRamPage(page), E_FAIL);
    EXPECT_EQ(page, 0xFF);

    GUID guid;
    // Nonzero filler, so the all-zero GUID expected below can only come from the call.
    std::memset(&guid, 0xAB, sizeof(guid));
    EXPECT_EQ(nil.GetGuid(guid), S_OK);
    EXPECT_EQ(guid, GUID{});
}

TEST(NilTransport, ReportsItsFpgaProgrammedOnlyAfterItIsSet)
{
    CNilTransport nil;
    EXPECT_FALSE(nil.IsFPGAProgrammed());
    nil.SetFPGAProgrammed(true);
    EXPECT_TRUE(nil.IsFPGAProgrammed());
    // Clearing it again shows that the flag follows the last value set and does not latch.
    nil.SetFPGAProgrammed(false);
    EXPECT_FALSE(nil.IsFPGAProgrammed());
}

TEST(NilTransport, QueuesWholeRecordsWithTheBaseOperation)
{
    CNilTransport nil;
    ByteVector sequence;
    // A record is four bytes: space, address high byte first, data; 0x01FA becomes 01 FA.
    nil.QueueWriteCmd(sequence, 0x10, 0x01FA, 0x05);
    EXPECT_EQ(sequence, (ByteVector{0x10, 0x01, 0xFA, 0x05}));
    // The second call appends to the same vector, so the first four bytes must stay as they were.
    nil.QueueWriteCmd(sequence, 0x00, 0x0122, 0xFF);
    EXPECT_EQ(sequence, (ByteVector{0x10, 0x01, 0xFA, 0x05, 0x00, 0x01, 0x22, 0xFF}));
}

} // namespace
