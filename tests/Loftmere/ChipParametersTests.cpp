// Chip parameters (geometry by family and id, the timing formulas) and the
// link-independent part of the device-operations engine.
#include <gtest/gtest.h>

#include "ChipParameters.h"
#include "DeviceOpsEngine.h"

namespace {

// Checks each variant the factory makes by its numbers, so a family or id that falls into the
// wrong branch shows up as a wrong size, bank count or stride.
TEST(ChipParameters, TheFactoryPicksTheVariantByTheLowBytes)
{
    struct Case {
        long family;
        long id;
        std::uint32_t size;
        std::uint32_t banks;
        // In each row banks times perBank times 64 gives size. For family 0x11 that is 4 * 128 *
        // 64 = 32768. A new row has to keep this.
        std::uint32_t perBank;
        std::int32_t stride;
        bool extended;
    };
    // Family 0x12 is split by id: up to 0x11 it has 2048 bytes and stride 64, from 0x12 on 4096
    // bytes and stride 32. The rows with 0x112, 0x110 and 0x100 with 0x201 expect the same as
    // 0x12, 0x10 and 0x00 with 0x01, because the bits above the low byte are dropped. Family 0x42
    // gets the geometry of 0x10.
    const Case cases[] = {
        {0x10, 0x00, 16384, 1, 256, 64, true},  {0x11, 0x00, 32768, 4, 128, 64, true},
        {0x12, 0x0F, 2048, 1, 32, 64, true},    {0x12, 0x10, 2048, 1, 32, 64, true},
        {0x12, 0x11, 2048, 1, 32, 64, true},    {0x12, 0x12, 4096, 1, 64, 32, true},
        {0x12, 0x33, 4096, 1, 64, 32, true},    {0x112, 0x10, 2048, 1, 32, 64, true},
        {0x12, 0x110, 2048, 1, 32, 64, true},   {0x14, 0x00, 4096, 1, 64, 64, true},
        {0x17, 0x00, 16384, 2, 128, 64, true},  {0x30, 0x00, 8192, 1, 128, 32, true},
        {0x42, 0x00, 16384, 1, 256, 64, true},  {0x00, 0x01, 4096, 1, 64, 64, false},
        {0x00, 0x02, 8192, 1, 128, 64, false},  {0x00, 0x03, 16384, 1, 256, 64, false},
        {0x100, 0x201, 4096, 1, 64, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "family 0x" << c.family << " id 0x" << c.id);
        const auto chip = MakeChipParameters(c.family, c.id);
        EXPECT_EQ(chip->flashSize, c.size);
        EXPECT_EQ(chip->blockSize, 64u);
        // Derived from the size, not listed in the table: 32768 / 64 gives 512 blocks for family
        // 0x11.
        EXPECT_EQ(chip->blocks, c.size / 64);
        EXPECT_EQ(chip->banks, c.banks);
        EXPECT_EQ(chip->blocksPerBank, c.perBank);
        EXPECT_EQ(chip->SupervisoryStride, c.stride);
        EXPECT_EQ(chip->ExtendedSupervisor, c.extended);
        // These timings and the clock code do not depend on the variant, so they are constants
        // here and not columns of the table.
        EXPECT_EQ(chip->CalibrateTiming, 6);
        EXPECT_EQ(chip->ReadTiming, 3);
        EXPECT_EQ(chip->ChecksumTiming, 6);
        EXPECT_EQ(chip->ClockCode(), 86);
    }
}

TEST(ChipParameters, TimingsFollowTheFormulasAtTheEdges)
{
    struct Case {
        long family;
        int a, b, c;
        // Signed and wider than a byte, because the results are compared before they are cut down:
        // the table expects -5 and 299 as well as values that fit a byte.
        std::int32_t erase;
        std::int32_t write;
    };
    // In these rows the write timing is the low byte of the erase timing times c, divided by 64
    // without the remainder. Erase 299 is 0x12B, its low byte 43, and 43 * 64 / 64 = 43. Erase 175
    // with c = 100 gives 17500 / 64 = 273. Erase -5 has the low byte 251, so the write timing is
    // 251 and not negative.
    const Case cases[] = {
        {0x10, 32, 100, 64, 299, 43},  // erase's low byte 0x2B drives the write timing
        {0x10, 200, 60, 100, 175, 273}, // the call carries 273's low byte, 0x11
        {0x10, 255, 0, 64, -5, 251},   // rounds toward zero; sent as 0xFB
        {0x10, 0, 46, 64, 138, 138},
        {0x10, 16, 46, 64, 138, 138},
        {0x00, 0, 46, 64, 46, 46}, // family 0: any 0 gives 16, 46, 64
        {0x00, 48, 52, 80, 52, 65},
        {0x11, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << ": " << c.a << ", " << c.b
                                        << ", " << c.c);
        // The id stays at 2 for each row, since the rows vary the family and the three parameters
        // alone.
        const auto chip = MakeChipParameters(c.family, 2);
        chip->SetParameters(c.a, c.b, c.c);
        EXPECT_EQ(chip->EraseTiming(), c.erase);
        EXPECT_EQ(chip->WriteTiming(), c.write);
    }
    // Looks at the stored parameters, not just at the timings: the 0 passed for a is replaced by
    // 16 when it is set, so later readers see 16 as well.
    const auto family0 = MakeChipParameters(0x00, 1);
    family0->SetParameters(0, 46, 64);
    EXPECT_EQ(family0->a, 16);
    EXPECT_EQ(family0->b, 46);
    EXPECT_EQ(family0->c, 64);
    EXPECT_EQ(static_cast<std::uint8_t>(MakeChipParameters(0x10, 0)->EraseTiming()), 0)
        << "unset parameters";
}

TEST(ChipParameters, BeforeSetParametersTheTimingsAreThoseOfZeros)
{
    // A new object holds zeros, and the formulas turn zeros into 0, so asking for a timing too
    // early gives 0 and no error.
    for (long family : {0x10L, 0x11L, 0x12L, 0x14L, 0x17L, 0x30L}) {
        const auto chip = MakeChipParameters(family, 0);
        EXPECT_EQ(chip->a, 0);
        EXPECT_EQ(chip->b, 0);
        EXPECT_EQ(chip->c, 0);
        EXPECT_EQ(chip->EraseTiming(), 0);
        EXPECT_EQ(chip->WriteTiming(), 0);
    }
    // Family 0 swaps zeros for 16, 46, 64 inside SetParameters and not when the object is made or
    // a timing is read. Otherwise these would be 46 and not 0.
    const auto family0 = MakeChipParameters(0x00, 2);
    EXPECT_EQ(family0->EraseTiming(), 0);
    EXPECT_EQ(family0->WriteTiming(), 0);
}

TEST(DeviceOpsEngineBase, GeometryFollowsSetDeviceAndParametersTheirLowBytes)
{
    // A new engine already answers with a geometry before SetDevice: one bank of 256 blocks of 64
    // bytes, which is 16384 bytes.
    DeviceOpsEngine engine;
    EXPECT_EQ(engine.GetFlashBanks(), 1u);
    EXPECT_EQ(engine.GetFlashBlocksPerBank(), 256u);
    EXPECT_EQ(engine.GetFlashSectorSize(), 64u);
    EXPECT_EQ(engine.CalibrateTableNumber, 3);

    EXPECT_EQ(engine.SetDevice(0x11, 0), S_OK);
    EXPECT_EQ(engine.GetFlashBanks(), 4u);
    EXPECT_EQ(engine.GetFlashBlocksPerBank(), 128u);
    // A second SetDevice replaces the chip completely: the bank count goes back from 4 to 1, and
    // nothing of family 0x11 remains in the answers.
    EXPECT_EQ(engine.SetDevice(0x00, 1), S_OK);
    EXPECT_EQ(engine.GetFlashBanks(), 1u);
    EXPECT_EQ(engine.GetFlashBlocksPerBank(), 64u);
    EXPECT_FALSE(engine.Chip().ExtendedSupervisor);

    EXPECT_EQ(engine.SetDevice(0x10, 0), S_OK);
    // The parameters are kept by the chip that SetDevice chose just before. 0x123 is cut to its
    // low byte, 0x23.
    EXPECT_EQ(engine.SetParameters(0x123, 46, 64), S_OK);
    EXPECT_EQ(engine.Chip().a, 0x23);
    EXPECT_EQ(engine.Chip().b, 46);
    EXPECT_EQ(engine.Chip().c, 64);
    // Null pointers are accepted here, as the base engine has no link to work with.
    EXPECT_EQ(engine.SetProgrammer(nullptr, nullptr), S_OK);
}

TEST(DeviceOpsEngineBase, EveryLinkOperationIsNotSupported)
{
    DeviceOpsEngine engine;
    DeviceOpsEngine::Bytes data;
    // Both outputs start at 7, a value no call here is expected to write, so the checks at the end
    // show that a refused operation leaves its outputs alone.
    long status = 7;
    long xa = 7;
    // The calls run while the array is being filled, from top to bottom. Overloads with and
    // without the extra number are listed separately, because each is a method of its own and
    // could be left out by itself.
    const HRESULT answers[] = {
        engine.Stop(),
        engine.Run(),
        engine.ReadIO(0xF0, 1, data),
        engine.WriteIO(0xF0, 1, data),
        engine.WriteRam(0x10, 1, data),
        engine.ReadRam(0x10, 1, data),
        engine.Reserved1(0),
        engine.Reserved2(0),
        engine.PEFun1(data, 0, &status),
        engine.PEFun1(data, &status),
        engine.PEFun0(data, 0, &status),
        engine.PEFun0(data, &status),
        engine.WriteGeneral(data, 0, 0, &status),
        engine.WriteGeneral(data, 0, &status),
        engine.ReadGeneral(data, 0, 0, &status),
        engine.ReadGeneral(data, 0, &status),
        engine.EraseSupervisory(0, 0, &status),
        engine.EraseSupervisory(0, &status),
        engine.WriteSupervisory(data, 0, 0, &status),
        engine.WriteSupervisory(data, 0, &status),
        engine.ReadSupervisory(data, 0, 0, &status),
        engine.ReadSupervisory(data, 0, &status),
        engine.EraseAll(&status),
        engine.ProtectBlocks(data, 0, &status),
        engine.ProtectBlocks(data, &status),
        engine.Calibrate1(&status),
        engine.Calibrate0(0),
        engine.BankChecksum(1, 0, &status),
        engine.TableRead(&xa, data, 0, &status),
        engine.EraseBlock(0, 0, &status),
        engine.EraseBlock(0, &status),
        engine.WriteBlock(data, 0, 0, &status),
        engine.WriteBlock(data, 0, &status),
        engine.ReadBlock(data, 0, 0, &status),
        engine.ReadBlock(data, 0, &status),
        engine.SWBoot(0),
        engine.SetBank(0),
        engine.Reserved3(0, 0),
    };
    // The index in the message counts from 0 in the order of the list, so "operation 2" is ReadIO.
    // Inserting a line shifts the numbers after it.
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        EXPECT_EQ(answers[i], DEVOPS_E_NOTSUPPORTED) << "operation " << i;
    }
    EXPECT_EQ(status, 7);
    EXPECT_EQ(xa, 7);
}

TEST(DeviceOpsEngineBase, ChecksumStopsAtTheFirstBankWithTheSumUnset)
{
    DeviceOpsEngine engine;
    // Starts at 0, so the all-ones value checked next must have been written by Checksum before
    // the bank call was refused.
    long sum = 0;
    EXPECT_EQ(engine.Checksum(1, &sum), DEVOPS_E_NOTSUPPORTED);
    EXPECT_EQ(static_cast<unsigned long>(sum), 0xFFFFFFFFul);
    // With a count of 0 no bank is asked, so the unsupported bank call is never reached and the
    // sum is 0.
    EXPECT_EQ(engine.Checksum(0, &sum), S_OK) << "no blocks, no call";
    EXPECT_EQ(sum, 0);
    // A negative count also means no blocks, and the null pointer shows that the sum is optional.
    EXPECT_EQ(engine.Checksum(-5, nullptr), S_OK);
}

} // namespace
