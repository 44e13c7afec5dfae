// The shipped test bitstreams are what the maker writes, and the prepared
// bitstream the simulated FPGA expects follows from them.
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "bitstreams/SimBitstreams.h"

namespace {

using zelmsim::BitstreamKind;

// The build copies the shipped files beside the test program, its working folder.
std::vector<std::uint8_t> ShippedFile(BitstreamKind kind)
{
    std::ifstream file(zelmsim::BitstreamFileName(kind), std::ios::binary);
    // A file that cannot be opened gives an iterator already at its end, so the result is an empty
    // vector and not an error; callers must check for that.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SimBitstreamsTest, ShippedFilesMatchTheMaker)
{
    for (const auto kind : {BitstreamKind::Trowel, BitstreamKind::Linden}) {
        SCOPED_TRACE(zelmsim::BitstreamFileName(kind));
        const auto shipped = ShippedFile(kind);
        ASSERT_FALSE(shipped.empty()) << "shipped file not found beside the test";
        EXPECT_EQ(shipped, zelmsim::BitstreamFile(kind))
            << "regenerate sim/bitstreams with MakeSimBitstreams";
    }
}

TEST(SimBitstreamsTest, PreparedBitstreamIsTheBitReversedFileFromTheSynchronisation)
{
    for (const auto kind : {BitstreamKind::Trowel, BitstreamKind::Linden}) {
        const auto plain = zelmsim::PlainBitstreamFile(kind);
        const auto prepared = zelmsim::PreparedBitstream(kind);
        ASSERT_GT(prepared.size(), 1000u);
        // The prepared bytes run to the end of the plain file, so the difference in length is the
        // index of the first byte kept.
        const std::size_t dropped = plain.size() - prepared.size();
        EXPECT_GT(dropped, 18u) << "the key position must run through the dropped header";
        EXPECT_EQ(plain[dropped], 0xFF);
        EXPECT_EQ(plain[dropped + 1], 0xFF);
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            // Stops at the first byte that differs and prints its index, since a single shift
            // would otherwise report a long run of failures.
            ASSERT_EQ(prepared[i], zelmsim::ReverseBitOrder(plain[dropped + i])) << i;
        }
    }
    EXPECT_NE(zelmsim::PreparedBitstream(BitstreamKind::Trowel),
              zelmsim::PreparedBitstream(BitstreamKind::Linden));
    // Bit 0 must land in bit 7; swapping the two nibbles would give 0x10 here, though it would
    // pass the 0x0F case.
    EXPECT_EQ(zelmsim::ReverseBitOrder(0x01), 0x80);
    EXPECT_EQ(zelmsim::ReverseBitOrder(0x0F), 0xF0);
}

} // namespace
