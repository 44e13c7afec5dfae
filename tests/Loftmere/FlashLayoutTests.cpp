// The flash layout that Program, ReadProgram and Verify walk: the banks and
// blocks a range visits, and the byte arithmetic over a chip's geometry.
#include <gtest/gtest.h>

#include <vector>

#include "FlashLayout.h"

namespace {

// Four banks of eight blocks of 64 bytes, and one bank of 32 (a 2K chip).
constexpr FlashGeometry kFourBanks{4, 8, 64};
constexpr FlashGeometry kOneBank{1, 32, 64};

// Each expected triple is bank, first block, end block, with the end exclusive and both numbers
// counted from the chip's start, not the bank's. Blocks 6 to 9 therefore split into {0, 6, 8} and
// {1, 8, 10}. A bank before the range still appears, with both ends equal to the first block.
TEST(FlashLayout, BanksForVisitsBankZeroThenEveryBankUpToTheLastBlock)
{
    struct Case {
        const char* what;
        FlashGeometry geometry;
        long first;
        long count;
        std::vector<BankBlocks> banks;
    };
    const Case cases[] = {
        {"nothing: bank 0 with no blocks", kFourBanks, 0, 0, {{0, 0, 0}}},
        {"nothing further in: bank 0 only", kFourBanks, 20, 0, {{0, 20, 20}}},
        {"one block", kFourBanks, 3, 1, {{0, 3, 4}}},
        {"all of bank 0", kFourBanks, 0, 8, {{0, 0, 8}}},
        {"across a bank edge", kFourBanks, 6, 4, {{0, 6, 8}, {1, 8, 10}}},
        {"the last bank only: the banks before are visited empty",
         kFourBanks,
         24,
         8,
         {{0, 24, 24}, {1, 24, 24}, {2, 24, 24}, {3, 24, 32}}},
        {"the whole chip", kFourBanks, 0, 32, {{0, 0, 8}, {1, 8, 16}, {2, 16, 24}, {3, 24, 32}}},
        {"one bank chip", kOneBank, 0, 32, {{0, 0, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FlashLayout(c.geometry).BanksFor(c.first, c.count), c.banks);
    }
}

TEST(FlashLayout, PlacesBlocksInBanksAndBytes)
{
    const FlashLayout layout(kFourBanks);
    struct Case {
        long block;
        long bank;
        long withinBank;
        std::size_t firstByte;
    };
    // Block 31 is 3 * 8 + 7, so it is block 7 of bank 3 and starts at byte 31 * 64 = 1984. Block
    // 32 is one past the chip and still gives bank 4 and byte 2048: the arithmetic does not clamp,
    // so range checks belong to Holds.
    const Case cases[] = {
        {0, 0, 0, 0}, {7, 0, 7, 448}, {8, 1, 0, 512}, {31, 3, 7, 1984}, {32, 4, 0, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block);
        EXPECT_EQ(layout.BankOf(c.block), c.bank);
        EXPECT_EQ(layout.WithinBank(c.block), c.withinBank);
        EXPECT_EQ(layout.FirstByte(c.block), c.firstByte);
    }
    EXPECT_EQ(layout.Bytes(), 2048u);
    EXPECT_EQ(kFourBanks.BankSize(), 512);
}

TEST(FlashLayout, BlocksHoldingCountsAPartlyFilledLastBlock)
{
    const FlashLayout layout(kOneBank);
    struct Case {
        std::size_t bytes;
        long blocks;
    };
    // The count rounds up, so 65 bytes need 2 blocks. 2049 bytes give 33 on a chip of 32 blocks:
    // the result may exceed the chip.
    const Case cases[] = {{0, 0}, {1, 1}, {63, 1}, {64, 1}, {65, 2}, {2048, 32}, {2049, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
        EXPECT_EQ(layout.BlocksHolding(c.bytes), c.blocks);
    }
}

TEST(FlashLayout, HoldsOnlyRangesOnTheChip)
{
    const FlashLayout layout(kFourBanks);
    struct Case {
        long first;
        long count;
        bool held;
    };
    // An empty range may start at the chip's end (32) but not beyond it (33). In the last row, 1 +
    // 0x7FFFFFFF overflows a 32-bit long, so the check must not rely on that sum.
    const Case cases[] = {
        {0, 32, true},  {31, 1, true},  {32, 0, true},  {0, 0, true},   {32, 1, false},
        {0, 33, false}, {-1, 1, false}, {0, -1, false}, {33, 0, false}, {1, 0x7FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "blocks " << c.first << " count " << c.count);
        EXPECT_EQ(layout.Holds(c.first, c.count), c.held);
    }
}

TEST(FlashGeometry, IsValidOnlyWithEveryDimensionPositive)
{
    EXPECT_TRUE(kFourBanks.Valid());
    EXPECT_FALSE((FlashGeometry{0, 8, 64}).Valid());
    EXPECT_FALSE((FlashGeometry{4, 0, 64}).Valid());
    EXPECT_FALSE((FlashGeometry{4, 8, -64}).Valid());
    // A geometry nobody filled in counts as invalid too.
    EXPECT_FALSE(FlashGeometry{}.Valid());
}

} // namespace
