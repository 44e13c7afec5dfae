// One cached region of a pod address space (the base of every block kind),
// the memory block that keeps a copy of pod memory, and the order in which
// the cache keeps its blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "IceCommandRecord.h"

class CIceCache;

// Where a block lies: its bank key, space (low 6 bits), RAM page and range.
struct BlockPlace {
    std::uint8_t bank = 0;
    std::uint8_t space = 0;
    std::uint8_t page = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

class CCacheBlock {
public:
    explicit CCacheBlock(CIceCache& cache) noexcept : cache_(cache) {}
    CCacheBlock(const CCacheBlock&) = delete;
    CCacheBlock& operator=(const CCacheBlock&) = delete;
    virtual ~CCacheBlock() = default;

    // Gives the block its place; it starts stale, invalidated now.
    virtual void Init(std::uint8_t mask, std::uint8_t value, std::uint8_t space, std::uint8_t page,
                      std::uint16_t start, std::uint32_t size);
    virtual void SetSize(std::uint32_t size);
    virtual bool IsStale() const;
    // Marks the block stale at `time`, with its dependents. A block that is
    // already stale does nothing, so invalidation spreads only from a fresh
    // block.
    void Invalidate(std::int64_t time);
    void MarkFresh() noexcept { stale_ = false; }

    // A byte the link wrote to the pod at an address of the block.
    virtual void WriteByte(std::uint16_t address, std::uint8_t value) = 0;
    virtual std::uint8_t ReadByte(std::uint16_t address) = 0;
    // Out[i] for each position i of a range from `first` (wrapping past
    // 0xFFFF) whose address lies in the block.
    void CopyOut(std::uint16_t first, ByteVector& out);
    // The read records that refresh the block, when it needs them.
    virtual void AppendRefreshRecords(ByteVector& records) const = 0;
    // Takes what a reply holds for the block.
    virtual void StoreReply(const ByteVector& reply) = 0;

    // Blocks invalidated with this one.
    void AddDependent(CCacheBlock& block);
    const std::vector<CCacheBlock*>& Dependents() const noexcept { return dependents_; }

    BlockPlace Place() const noexcept;
    std::uint8_t Space() const noexcept { return space_; }
    std::uint16_t Start() const noexcept { return start_; }
    std::uint32_t Size() const noexcept { return size_; }
    // One past the last address (up to 0x10000).
    std::uint32_t End() const noexcept { return start_ + size_; }
    bool Contains(std::uint32_t address) const noexcept
    {
        return address >= start_ && address < End();
    }

protected:
    CIceCache& cache_;
    bool stale_ = true;
    std::int64_t invalidationTime_ = 0;
    std::int64_t refreshTime_ = 0;

private:
    std::uint32_t size_ = 0;
    std::uint8_t mask_ = 0;
    std::uint8_t value_ = 0;
    std::uint8_t space_ = 0;
    std::uint8_t page_ = 0;
    std::uint16_t start_ = 0;
    std::vector<CCacheBlock*> dependents_;
};

// Bank key, then space, then page, then range; blocks whose ranges overlap
// in one bank, space and page are equivalent, so a set holds one of them and
// a lookup by a one-address place finds the block that holds the address.
constexpr bool PlacedBefore(const BlockPlace& a, const BlockPlace& b) noexcept
{
    if (a.bank != b.bank) {
        return a.bank < b.bank;
    }
    if (a.space != b.space) {
        return a.space < b.space;
    }
    if (a.page != b.page) {
        return a.page < b.page;
    }
    return a.last < b.first;
}

struct CacheBlockOrder {
    using is_transparent = void;
    bool operator()(const CCacheBlock* a, const CCacheBlock* b) const noexcept
    {
        return PlacedBefore(a->Place(), b->Place());
    }
    bool operator()(const CCacheBlock* a, const BlockPlace& b) const noexcept
    {
        return PlacedBefore(a->Place(), b);
    }
    bool operator()(const BlockPlace& a, const CCacheBlock* b) const noexcept
    {
        return PlacedBefore(a, b->Place());
    }
};

// A copy of a region of pod memory. A reply that does not bring every byte
// leaves it stale, so a fresh copy serves one read and is fetched again for
// the next.
class CMemoryBlock : public CCacheBlock {
public:
    using CCacheBlock::CCacheBlock;

    void Init(std::uint8_t mask, std::uint8_t value, std::uint8_t space, std::uint8_t page,
              std::uint16_t start, std::uint32_t size) override;
    void SetSize(std::uint32_t size) override;
    void WriteByte(std::uint16_t address, std::uint8_t value) override;
    std::uint8_t ReadByte(std::uint16_t address) override;
    void AppendRefreshRecords(ByteVector& records) const override;
    void StoreReply(const ByteVector& reply) override;

private:
    ByteVector data_;
};
