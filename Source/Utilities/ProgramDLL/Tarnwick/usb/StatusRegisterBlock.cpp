// Status-mirrored register blocks: freshness, the status refresh and change
// detection.
#include "StatusRegisterBlock.h"

#include "IceCache.h"

bool CStatusRegisterBlock::IsStale() const
{
    // A disabled cache makes the block stale whatever the status age, so the register is refreshed
    // on each use.
    if (!cache_.Enabled() || stale_) {
        return true;
    }
    const std::int64_t statusTime = cache_.Status().Time();
    // Both comparisons are strict and count performance-counter ticks. At 10 ticks per ms and a
    // clock of 1000, a status from tick 900 is still fresh and one from tick 899 is stale.
    return statusTime < invalidationTime_ ||
           statusTime < cache_.Now() - kFreshMs * cache_.TicksPerMs();
}

void CStatusRegisterBlock::WriteByte(std::uint16_t, std::uint8_t)
{
    Invalidate(cache_.Now());
}

std::uint8_t CStatusRegisterBlock::ReadByte(std::uint16_t address)
{
    const CPodStatus& status = cache_.Status();
    CPodStatus::Bytes& seen = cache_.LastSeenStatus();
    // Only this block's own bytes are compared and remembered: a change read
    // first through another register must still be noticed here.
    bool changed = false;
    for (std::uint32_t reg = Start(); reg < End(); ++reg) {
        if (const auto byte = MirroredStatusByte(static_cast<std::uint16_t>(reg))) {
            changed = changed || status[*byte] != seen[*byte];
        }
    }
    if (changed) {
        Invalidate(cache_.Now());
    }
    const auto byte = MirroredStatusByte(address);
    const std::uint8_t value = byte ? status[*byte] : 0xFF;
    // Remembering comes after the comparison, so a change is noticed once and the next call
    // compares with what was just shown.
    for (std::uint32_t reg = Start(); reg < End(); ++reg) {
        if (const auto mirrored = MirroredStatusByte(static_cast<std::uint16_t>(reg))) {
            seen[*mirrored] = status[*mirrored];
        }
    }
    return value;
}

void CStatusRegisterBlock::StoreReply(const ByteVector&)
{
    const std::int64_t elapsed = cache_.Now() - lastRefresh_;
    if (cache_.Enabled() && lastRefresh_ >= invalidationTime_ && !IsStale() &&
        elapsed <= kRefreshSkipMs * cache_.TicksPerMs()) {
        return;
    }
    // If this throws, nothing below runs, so the block is not marked fresh on a failed read.
    cache_.ReadStatus();
    lastRefresh_ = cache_.Now();
    invalidationTime_ = 0;
    refreshTime_ = lastRefresh_;
    MarkFresh();
}
