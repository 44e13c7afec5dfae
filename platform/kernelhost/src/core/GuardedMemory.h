// Memory for everything the host hands a driver (pool blocks, requests,
// device objects): each block ends at a no-access page, is surrounded by
// guard bytes and, once freed, stays inaccessible for a while. An access
// outside a block, or to a freed one, is reported as a broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kernelhost::core {

struct BlockInfo {
    // What the block is, for reports: "pool block of tag 'NXW!'", "request".
    std::string what;
    std::string allocatedAt;
    // The broken rule an access after the free is reported as.
    std::string touchedRule = "freed memory touched";
};

struct FreedBlock {
    BlockInfo info;
    std::string freedAt;
    std::size_t size = 0;
};

enum class FreeOutcome { Freed, AlreadyFreed, NotABlock };

class GuardedMemory {
public:
    static GuardedMemory& Instance();

    // Zero-filled or pattern-filled block of size bytes, aligned to the
    // largest power of two (up to 16) that divides its size, so that its end
    // touches the guard page (or between guard bytes: kernelhost/MemoryGuards.h).
    void* Allocate(std::size_t size, BlockInfo info, bool zeroed);
    // Checks the guard bytes, then keeps the block inaccessible.
    FreeOutcome Free(void* block, const std::string& freedAt);

    std::optional<BlockInfo> LiveBlock(const void* block) const;
    std::optional<FreedBlock> FreedBlockAt(const void* block) const;
    std::size_t SizeOf(const void* block) const;
    // Whether [address, address + size) lies inside the live block starting at block.
    bool Contains(const void* block, const void* address, std::size_t size) const;
    // Every live block whose range holds the address, as its start.
    void* BlockHolding(const void* address) const;

    // Makes a live block inaccessible while another party holds it (a
    // request a lower driver has pending). An access outside a HostTouch
    // scope is reported once as rule, with detail; any access ends the loan.
    void Lend(void* block, std::string rule, std::string detail);
    void EndLoan(void* block);
    // Gives back every block not freed, once the host that handed them out
    // has gone (the quarantine stays: it is bounded, and emptying it at once
    // into the process heap slows the heap down for good under Wine).
    void ReleaseLive();

private:
    void* AllocateInHeap(std::size_t size, BlockInfo info, bool zeroed);
};

// The host's own code at work on blocks it may have lent (the bus that
// holds a request): its accesses end a loan without a report.
class HostTouch {
public:
    HostTouch() noexcept;
    ~HostTouch();
    HostTouch(const HostTouch&) = delete;
    HostTouch& operator=(const HostTouch&) = delete;
};

} // namespace kernelhost::core
