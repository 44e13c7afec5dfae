// The cache block base and the memory block.
#include "CacheBlock.h"

#include <algorithm>

#include "IceCache.h"

namespace {
// Keeps copies of pod memory regions and decides when a copy has to be fetched again. A refresh
// has two halves: AppendRefreshRecords asks for the bytes of a stale block, and StoreReply picks
// them out of the reply and settles whether the block is fresh. Staleness is a flag plus two
// times: a block is fresh when the flag is clear and its refresh is not older than its
// invalidation. A changed byte goes through WriteByte, which can pass staleness on to dependents.
constexpr std::uint32_t kAddressSpan = 0x10000;
} // namespace

void CCacheBlock::Init(std::uint8_t mask, std::uint8_t value, std::uint8_t space, std::uint8_t page,
                       std::uint16_t start, std::uint32_t size)
{
    mask_ = mask;
    value_ = value;
    space_ = space;
    page_ = page;
    start_ = start;
    size_ = size;
    stale_ = true;
    refreshTime_ = 0;
    invalidationTime_ = cache_.Now();
}

void CCacheBlock::SetSize(std::uint32_t size)
{
    size_ = size;
    Invalidate(0);
}

bool CCacheBlock::IsStale() const
{
    return stale_ || refreshTime_ < invalidationTime_;
}

void CCacheBlock::Invalidate(std::int64_t time)
{
    if (IsStale()) {
        return;
    }
    // Dependents go first, while this block still counts as fresh, so a ring of dependents would
    // recurse without end; the links must stay free of cycles.
    for (CCacheBlock* dependent : dependents_) {
        dependent->Invalidate(time);
    }
    stale_ = true;
    invalidationTime_ = time;
}

void CCacheBlock::CopyOut(std::uint16_t first, ByteVector& out)
{
    for (std::uint32_t address = start_; address < End(); ++address) {
        // The mask wraps the distance: with first at 0xFFFE, address 0x0001 lands at position 3.
        const std::size_t position = (address - first) & (kAddressSpan - 1);
        // A range longer than the address space meets the address again.
        for (std::size_t i = position; i < out.size(); i += kAddressSpan) {
            out[i] = ReadByte(static_cast<std::uint16_t>(address));
        }
    }
}

void CCacheBlock::AddDependent(CCacheBlock& block)
{
    if (std::find(dependents_.begin(), dependents_.end(), &block) == dependents_.end()) {
        dependents_.push_back(&block);
    }
}

BlockPlace CCacheBlock::Place() const noexcept
{
    return {static_cast<std::uint8_t>(value_ & mask_), static_cast<std::uint8_t>(space_ & 0x3F),
            page_, start_, End() - 1};
}

void CMemoryBlock::Init(std::uint8_t mask, std::uint8_t value, std::uint8_t space,
                        std::uint8_t page, std::uint16_t start, std::uint32_t size)
{
    CCacheBlock::Init(mask, value, space, page, start, size);
    data_.assign(size, 0);
}

void CMemoryBlock::SetSize(std::uint32_t size)
{
    if (size == Size()) {
        return;
    }
    CCacheBlock::SetSize(size);
    data_.resize(size, 0);
}

void CMemoryBlock::WriteByte(std::uint16_t address, std::uint8_t value)
{
    // The address must be one for which Contains holds, as it is for a block found by lookup.
    std::uint8_t& kept = data_[address - Start()];
    if (kept == value) {
        return;
    }
    kept = value;
    if (Size() == 1) {
        const std::int64_t now = cache_.Now();
        // Set before Invalidate so that the refresh is no older than the invalidation; MarkFresh
        // then clears the flag and IsStale answers false.
        refreshTime_ = now;
        Invalidate(now);
        MarkFresh();
    } else {
        Invalidate(0);
    }
}

std::uint8_t CMemoryBlock::ReadByte(std::uint16_t address)
{
    return data_[address - Start()];
}

void CMemoryBlock::AppendRefreshRecords(ByteVector& records) const
{
    if (!IsStale()) {
        return;
    }
    records.reserve(records.size() + Size() * IceCommandRecord::kSize);
    // The counter is 32 bits wide so that a block ending at 0xFFFF still ends the loop.
    for (std::uint32_t address = Start(); address < End(); ++address) {
        records.insert(records.end(),
                       {static_cast<std::uint8_t>(Space() | IceCommandRecord::kReadFlag),
                        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                        0});
    }
}

void CMemoryBlock::StoreReply(const ByteVector& reply)
{
    std::vector<bool> seen(Size(), false);
    std::uint32_t seenCount = 0;
    for (std::size_t at = 0; at + IceCommandRecord::kSize <= reply.size();
         at += IceCommandRecord::kSize) {
        const std::uint32_t address =
            static_cast<std::uint32_t>(reply[at + 1] << 8 | reply[at + 2]);
        if ((reply[at] & 0x3F) != (Space() & 0x3F) || !Contains(address)) {
            continue;
        }
        const std::size_t offset = address - Start();
        data_[offset] = reply[at + 3];
        // Distinct addresses are counted, so a byte that comes twice cannot stand in for a missing
        // one; the later value is kept.
        if (!seen[offset]) {
            seen[offset] = true;
            ++seenCount;
        }
    }
    MarkFresh();
    if (seenCount < Size()) {
        stale_ = true;
    } else {
        refreshTime_ = cache_.Now();
    }
}
