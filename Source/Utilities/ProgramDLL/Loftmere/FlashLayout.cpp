// Blocks, banks and bytes of a chip's flash.
#include "FlashLayout.h"

#include <algorithm>

std::size_t FlashLayout::FirstByte(long block) const noexcept
{
    // Both factors are converted first, so the product is formed in std::size_t and not in long.
    return static_cast<std::size_t>(block) * static_cast<std::size_t>(geometry_.blockSize);
}

std::size_t FlashLayout::Bytes() const noexcept
{
    return FirstByte(geometry_.Blocks());
}

long FlashLayout::BlocksHolding(std::size_t bytes) const noexcept
{
    const auto blockSize = static_cast<std::size_t>(geometry_.blockSize);
    // Rounds up: with 64-byte blocks, 65 bytes give (65 + 63) / 64 = 2, and 0 bytes give 0.
    return static_cast<long>((bytes + blockSize - 1) / blockSize);
}

bool FlashLayout::Holds(long first, long count) const noexcept
{
    const long total = geometry_.Blocks();
    // Comparing with total - first avoids first + count, which could overflow.
    return first >= 0 && count >= 0 && first <= total && count <= total - first;
}

std::vector<BankBlocks> FlashLayout::BanksFor(long first, long count) const
{
    const long end = first + count;
    const long lastBank = count > 0 ? BankOf(end - 1) : 0;
    std::vector<BankBlocks> banks;
    for (long bank = 0; bank <= lastBank; ++bank) {
        const long bankFirst = bank * geometry_.blocksPerBank;
        const long from = std::max(first, bankFirst);
        // With 256 blocks per bank, 10 blocks from 300 give {0, 300, 300}, which is empty, then
        // {1, 300, 310}.
        const long to = std::max(from, std::min(end, bankFirst + geometry_.blocksPerBank));
        banks.push_back({bank, from, to});
    }
    return banks;
}
