// Where blocks, banks and bytes lie on a chip's flash: pure arithmetic over
// its geometry, which Program, ReadProgram and Verify share, so that their
// I/O loops only walk a plan.
#pragma once

#include <cstddef>
#include <vector>

// A chip's flash: banks of blocks of bytes.
struct FlashGeometry {
    long banks = 0;
    long blocksPerBank = 0;
    long blockSize = 0;

    long Blocks() const noexcept { return banks * blocksPerBank; }
    long BankSize() const noexcept { return blockSize * blocksPerBank; }
    bool Valid() const noexcept { return banks > 0 && blocksPerBank > 0 && blockSize > 0; }

    bool operator==(const FlashGeometry&) const = default;
};

// The blocks [first, end) of one bank that an operation visits (possibly
// none: first == end).
struct BankBlocks {
    long bank = 0;
    long first = 0;
    long end = 0;

    bool operator==(const BankBlocks&) const = default;
};

class FlashLayout {
public:
    // The geometry must be valid.
    explicit FlashLayout(const FlashGeometry& geometry) noexcept : geometry_(geometry) {}

    const FlashGeometry& Geometry() const noexcept { return geometry_; }

    // An absolute block's bank, and its number within that bank.
    long BankOf(long block) const noexcept { return block / geometry_.blocksPerBank; }
    long WithinBank(long block) const noexcept { return block % geometry_.blocksPerBank; }
    // The offset of a block's first byte in the flash (and in its image).
    std::size_t FirstByte(long block) const noexcept;
    // The bytes of the flash.
    std::size_t Bytes() const noexcept;
    // How many blocks `bytes` bytes from block 0 take, a partly filled last
    // block included.
    long BlocksHolding(std::size_t bytes) const noexcept;
    // Whether `count` blocks from `first` lie on the chip.
    bool Holds(long first, long count) const noexcept;

    // The banks an operation on `count` blocks from `first` visits, in order:
    // bank 0 always, then every bank up to the one of the last block, each
    // with the blocks of the range it holds.
    std::vector<BankBlocks> BanksFor(long first, long count) const;

private:
    FlashGeometry geometry_;
};
