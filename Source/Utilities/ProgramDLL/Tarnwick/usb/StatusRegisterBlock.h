// Pod registers mirrored in the pod status (bytes 16 to 31): the block kind
// that serves them from the status, refreshing it when it is old, and that
// notices when a mirrored value changed. The cache's status root is one of
// these without a range.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "CacheBlock.h"

// Each mirrored register with its status byte.
inline constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 16> kMirroredRegisters{{
    {0x100, 16},
    {0x102, 17},
    {0x103, 18},
    {0x104, 19},
    {0x105, 20},
    {0x106, 21},
    {0x107, 22},
    {0x110, 23},
    {0x111, 24},
    {0x125, 25},
    {0x126, 26},
    {0x127, 27},
    {0x128, 28},
    {0x130, 29},
    {0x131, 30},
    {0x132, 31},
}};

// The status byte that mirrors a space-0 register, if any.
constexpr std::optional<std::uint8_t> MirroredStatusByte(std::uint16_t reg) noexcept
{
    for (const auto& [mirrored, byte] : kMirroredRegisters) {
        if (mirrored == reg) {
            return byte;
        }
    }
    return std::nullopt;
}

// The register blocks, first register and length, in the order they are made.
inline constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 9> kRegisterBlocks{{
    {0x100, 1},
    {0x102, 3},
    {0x105, 3},
    {0x110, 2},
    {0x125, 2},
    {0x127, 2},
    {0x130, 1},
    {0x131, 1},
    {0x132, 1},
}};

class CStatusRegisterBlock : public CCacheBlock {
public:
    // A status older than this is stale.
    static constexpr std::int64_t kFreshMs = 10;
    // A refresh this recent is skipped when nothing invalidated the block.
    static constexpr std::int64_t kRefreshSkipMs = 25;

    using CCacheBlock::CCacheBlock;

    // Stale also while the cache is off, when the status is older than
    // 10 ms, or read before the block was invalidated.
    bool IsStale() const override;
    // A write to a mirrored register: the status no longer shows it.
    void WriteByte(std::uint16_t address, std::uint8_t value) override;
    // The register from the current status; a value that differs from what
    // the block last showed invalidates the block (and its dependents).
    std::uint8_t ReadByte(std::uint16_t address) override;
    // Never any: the status is read on its own endpoints.
    void AppendRefreshRecords(ByteVector&) const override {}
    // Reads the status unless the last refresh is recent and still valid.
    void StoreReply(const ByteVector& reply) override;

    std::int64_t LastRefresh() const noexcept { return lastRefresh_; }
    // After a failed status read: the mirrors must not be trusted.
    void MarkStale() noexcept { stale_ = true; }

private:
    std::int64_t lastRefresh_ = 0;
};
