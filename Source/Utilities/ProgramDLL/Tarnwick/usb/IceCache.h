// The pod memory cache between a USB transport and its core: copies of fixed
// regions of the pod's spaces in blocks, reads served from fresh blocks and
// stale ones refreshed in the same exchange, copies updated after writes,
// the status-mirrored registers, the mode bits that choose a RAM-page bank,
// and the interrupt poll. Disabled, every access goes to the pod; writes
// always do. One caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <windows.h>

#include "CacheBlock.h"
#include "IceCommandRecord.h"
#include "StatusRegisterBlock.h"
#include "UsbCore.h"

// The performance counter the cache ages its copies by; tests give their own.
struct CacheClock {
    std::function<std::int64_t()> now;
    std::int64_t ticksPerMs = 1;

    static CacheClock System();
};

class CIceCache {
public:
    // SetCacheParameters: the size of page 7's key-0 block, 1 to 256.
    static constexpr std::uint32_t kMaxCacheParameter = 256;
    static constexpr std::uint8_t kRamPages = 8;
    static constexpr std::uint32_t kRamPageSize = 256;
    static constexpr std::uint32_t kMemoryBlockSize = 8192;
    static constexpr std::uint32_t kCodeBlockSize = 512;

    explicit CIceCache(CacheClock clock = CacheClock::System());
    CIceCache(const CIceCache&) = delete;
    CIceCache& operator=(const CIceCache&) = delete;
    virtual ~CIceCache();

    // Builds every block over the core, which must outlive the cache.
    void Attach(CUSBCore& core);

    // The core's RunCommand; the copies of what its write records change
    // are updated as WriteCmdSequence updates them.
    virtual HRESULT RunCommand(ByteVector& records);
    virtual void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data);
    virtual std::uint8_t Read(std::uint8_t space, std::uint16_t address);
    // out.size() bytes; position i is address (start + i) mod 0x10000.
    virtual void ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out);
    virtual void WriteCmdSequence(const ByteVector& records);
    // out gets one byte per address, in list order.
    virtual void ReadIndirect(std::uint8_t space, const AddressVector& addresses, ByteVector& out);
    // Reads fail with CZelmException ICE_E_READFAILED when the core reports
    // a failed read; the blocks being refreshed stay stale.

    // Enabling invalidates every copy; disabling keeps them as they are.
    void Enable();
    void Disable() noexcept { enabled_ = false; }
    bool Enabled() const noexcept { return enabled_; }
    void SetRamPage(std::uint8_t page) noexcept { ramPage_ = page; }
    std::uint8_t GetRamPage() const noexcept { return ramPage_; }
    // E_INVALIDARG, changing nothing, unless 1 to 256.
    HRESULT SetCacheParameters(std::uint32_t parameter);
    std::uint32_t CacheParameter() const noexcept { return parameter_; }

    // Whether the pod's interrupt is pending, from a status at most 10 ms old.
    bool PollStatus();
    void ClearInterruptFlag() noexcept { interruptFlag_ = false; }
    bool InterruptFlag() const noexcept { return interruptFlag_; }
    // Bit 0 and bit 1 from the status; bit 1 selects the RAM-page bank.
    std::uint8_t Mode();

    // What the blocks use.
    std::int64_t Now() const { return clock_.now(); }
    std::int64_t TicksPerMs() const noexcept { return clock_.ticksPerMs; }
    const CPodStatus& Status() const noexcept { return core_->CurrentStatus(); }
    CPodStatus::Bytes& LastSeenStatus() noexcept { return lastSeen_; }
    // The core's status read; after a failed one the root and every
    // register block are stale, whatever bytes it left.
    void ReadStatus();

    // The block serving an address in the current RAM page, if any.
    CCacheBlock* FindBlock(std::uint8_t space, std::uint16_t address, std::uint8_t mode) const;

protected:
    // The blocks a range meets, and the positions that lie in none.
    struct RangePlan {
        std::vector<CCacheBlock*> blocks;
        std::vector<std::size_t> uncovered;
    };
    RangePlan PlanRange(std::uint8_t space, std::uint16_t start, std::size_t count);
    // Exchanges read records with the pod; nothing is sent for none.
    void Exchange(ByteVector& records);
    // The byte of reply record `record`, which must be that of `address`.
    // A reply that does not match is one the pod sent late: the link is out
    // of step.
    std::uint8_t ReplyByte(const ByteVector& reply, std::size_t record, std::uint16_t address);
    // Reply record k answers position uncovered[k].
    void PlaceUncovered(const RangePlan& plan, std::uint16_t start, const ByteVector& reply,
                        ByteVector& out);
    static void AppendReadRecord(ByteVector& records, std::uint8_t space, std::uint16_t address);
    CUSBCore& Core() const noexcept { return *core_; }

private:
    CCacheBlock* Adopt(std::unique_ptr<CCacheBlock> block);
    void BuildRegisterBlocks();
    void BuildMemoryBlocks();
    void LinkTriggers();
    // The copies a written byte touches: the other bank's first, for RAM pages.
    void UpdateAfterWrite(std::uint8_t space, std::uint16_t address, std::uint8_t data,
                          std::uint8_t mode, bool invalidateFirst);
    bool ModeBit(std::size_t statusByte, std::uint8_t bit);

    CacheClock clock_;
    bool enabled_ = false;
    std::uint32_t parameter_ = 0;
    CCacheBlock* resizable_ = nullptr;
    CUSBCore* core_ = nullptr;
    std::vector<std::unique_ptr<CCacheBlock>> owned_;
    std::set<CCacheBlock*, CacheBlockOrder> blocks_;
    std::unique_ptr<CStatusRegisterBlock> root_;
    std::vector<CStatusRegisterBlock*> registerBlocks_;
    CStatusRegisterBlock* trigger131_ = nullptr;
    CStatusRegisterBlock* trigger132_ = nullptr;
    std::vector<CCacheBlock*> triggeredMemory_;
    bool interruptFlag_ = false;
    std::uint8_t ramPage_ = 0;
    CPodStatus::Bytes lastSeen_{};
};

// The Vorn pod's cache: a range fetches each block it meets whole with the
// core's range read (the Vorn block read when the space asks for it).
class CVornIceCache : public CIceCache {
public:
    using CIceCache::CIceCache;
    ~CVornIceCache() override;

    void ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out) override;
};
