// The pod memory cache: its blocks, lookups, the seven cache operations, the
// mode bits and the interrupt poll.
#include "IceCache.h"

#include <algorithm>

#include "PodAddressMap.h"
#include "PodLinkErrors.h"
#include "ZelmException.h"

namespace {

// Answers pod reads from cached blocks where it can and keeps those blocks in line with what is
// written to the pod. Attach must come first: it sets the core and builds the blocks, which are
// owned in one list and searched through an ordered set of plain pointers. A read finds its
// blocks, sends their refresh records together with records for addresses no block covers, hands
// the reply to the blocks and then takes the bytes. A write goes to the pod first and then to the
// copies. Lookups depend on the mode bits taken from the pod status, on the current RAM page and
// on whether the cache is enabled.
constexpr std::uint8_t kSpaceBits = 0x3F;
constexpr std::uint8_t kSpaceKindBits = 0x30;
constexpr std::uint8_t kModeBank = 0x02; // mode bit 1: the RAM-page bank
constexpr std::size_t kCacheOffByte = 12;
constexpr std::size_t kModeBit0Byte = 39;
constexpr std::uint8_t kModeBit0 = 0x10;
constexpr std::size_t kModeBit1Byte = 29; // mirror of register 0x130
constexpr std::uint8_t kModeBit1 = 0x01;

// 3 for the target's registers, 2 for its RAM, else 0; ANDed with the mode
// it gives the bank key.
std::uint8_t KindOf(std::uint8_t space) noexcept
{
    // With mode 3, target RAM gets bank 2 and target registers bank 3; with mode 1, they get 0 and
    // 1.
    switch (space & kSpaceKindBits) {
    case PodSpace::Target:
        return 3;
    case PodSpace::TargetRam:
        return 2;
    default:
        return 0;
    }
}

std::uint16_t RecordAddress(const ByteVector& records, std::size_t at) noexcept
{
    return static_cast<std::uint16_t>(records[at + 1] << 8 | records[at + 2]);
}

void AddUnique(std::vector<CCacheBlock*>& blocks, CCacheBlock* block)
{
    // Keeps the order of first use and lets a block ask for its refresh once per exchange, however
    // many addresses fall in it.
    if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) {
        blocks.push_back(block);
    }
}

// A read whose transfer ended with an error: what the core saw of it.
[[noreturn]] void ThrowReadFailed(const CUSBCore& core)
{
    const std::string& fault = core.LastExchangeFault();
    throw CZelmException(ICE_E_READFAILED,
                         fault.empty() ? std::string("The pod reported a failed read.") : fault);
}

} // namespace

CacheClock CacheClock::System()
{
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    return {[] {
                LARGE_INTEGER counter{};
                ::QueryPerformanceCounter(&counter);
                return static_cast<std::int64_t>(counter.QuadPart);
            },
            std::max<std::int64_t>(frequency.QuadPart / 1000, 1)};
}

CIceCache::CIceCache(CacheClock clock) : clock_(std::move(clock)) {}

CIceCache::~CIceCache() = default;

CCacheBlock* CIceCache::Adopt(std::unique_ptr<CCacheBlock> block)
{
    // The set compares places, so a block whose range overlaps one already held in the same bank,
    // space and page is refused and destroyed with the parameter on return.
    if (!blocks_.insert(block.get()).second) {
        return nullptr; // an equivalent block is already there
    }
    owned_.push_back(std::move(block));
    return owned_.back().get();
}

void CIceCache::Attach(CUSBCore& core)
{
    core_ = &core;
    // The set's plain pointers go before the blocks they point to are destroyed.
    blocks_.clear();
    owned_.clear();
    registerBlocks_.clear();
    triggeredMemory_.clear();
    // The root block is held apart from the set, so FindBlock cannot return it and Enable does not
    // invalidate it.
    root_ = std::make_unique<CStatusRegisterBlock>(*this);
    BuildRegisterBlocks();
    BuildMemoryBlocks();
    // Linking comes last because it walks the register and memory lists the two builders fill.
    LinkTriggers();
}

void CIceCache::BuildRegisterBlocks()
{
    for (const auto& [first, length] : kRegisterBlocks) {
        auto block = std::make_unique<CStatusRegisterBlock>(*this);
        block->Init(0, 0, PodSpace::Registers, 0, first, length);
        // Taken before the move; the pointer may be used only if Adopt keeps the block.
        CStatusRegisterBlock* kept = block.get();
        if (Adopt(std::move(block))) {
            registerBlocks_.push_back(kept);
            if (first == PodRegister::ResetLine) {
                trigger131_ = kept;
            } else if (first == PodRegister::AcquireStart) {
                trigger132_ = kept;
            }
        }
    }
}

void CIceCache::BuildMemoryBlocks()
{
    const auto make = [&](std::uint8_t mask, std::uint8_t value, std::uint8_t space,
                          std::uint8_t page, std::uint32_t start, std::uint32_t size) {
        auto block = std::make_unique<CMemoryBlock>(*this);
        block->Init(mask, value, space, page, static_cast<std::uint16_t>(start), size);
        return Adopt(std::move(block));
    };
    for (const std::uint8_t space : {PodSpace::Memory1, PodSpace::Memory2}) {
        // The 32-bit counter can reach 0x10000 and end the loop, where a 16-bit one would wrap to
        // 0.
        for (std::uint32_t start = 0; start < 0x10000; start += kMemoryBlockSize) {
            if (CCacheBlock* block = make(0, 0, space, 0, start, kMemoryBlockSize)) {
                triggeredMemory_.push_back(block);
            }
        }
    }
    for (std::uint8_t page = 0; page < kRamPages; ++page) {
        for (const std::uint8_t bank : {kModeBank, std::uint8_t{0}}) {
            if (CCacheBlock* block =
                    make(kModeBank, bank, PodSpace::TargetRam, page, 0, kRamPageSize)) {
                triggeredMemory_.push_back(block);
                if (bank == 0) {
                    resizable_ = block; // the last key-0 page block made: page 7's
                }
            }
        }
    }
    for (std::uint32_t start = 0; start < 0x10000; start += kCodeBlockSize) {
        // The result is not put in triggeredMemory_, which is what keeps code memory out of the
        // triggers' reach.
        make(0, 0, PodSpace::CodeMemory, 0, start, kCodeBlockSize);
    }
}

// A change of register 0x131 or 0x132 invalidates the other register blocks
// and the copies of spaces 1, 2 and 0x20; the code memory's stay.
void CIceCache::LinkTriggers()
{
    for (CStatusRegisterBlock* trigger : {trigger131_, trigger132_}) {
        if (!trigger) {
            continue;
        }
        for (CStatusRegisterBlock* block : registerBlocks_) {
            // Neither trigger may depend on the other or on itself: Invalidate visits dependents
            // before it sets its own flag, so such a link could recurse without end.
            if (block != trigger131_ && block != trigger132_) {
                trigger->AddDependent(*block);
            }
        }
        for (CCacheBlock* block : triggeredMemory_) {
            trigger->AddDependent(*block);
        }
    }
}

CCacheBlock* CIceCache::FindBlock(std::uint8_t space, std::uint16_t address,
                                  std::uint8_t mode) const
{
    if (!enabled_) {
        return nullptr;
    }
    const auto inSpace = static_cast<std::uint8_t>(space & kSpaceBits);
    const std::uint8_t page = inSpace == PodSpace::TargetRam ? ramPage_ : 0;
    const auto bank = static_cast<std::uint8_t>(KindOf(space) & mode);
    // A place one address long is equivalent to the block whose range holds that address, so the
    // ordered search finds it without knowing where the block starts.
    const auto found = blocks_.find(BlockPlace{bank, inSpace, page, address, address});
    return found == blocks_.end() ? nullptr : *found;
}

void CIceCache::ReadStatus()
{
    try {
        core_->ReadPodStatus();
    } catch (...) {
        // The status holds what the failed read left: nothing mirrors it.
        root_->MarkStale();
        for (CStatusRegisterBlock* block : registerBlocks_) {
            block->MarkStale();
        }
        throw;
    }
}

bool CIceCache::ModeBit(std::size_t statusByte, std::uint8_t bit)
{
    // Both mode bits come from the status, so a stale root block is given its empty reply before
    // the status is looked at.
    if (root_->IsStale()) {
        root_->StoreReply({});
    }
    const CPodStatus& status = Status();
    // A nonzero byte 12 turns both bits off; Mode is then 0 and lookups fall to bank 0.
    return status[kCacheOffByte] == 0 && (status[statusByte] & bit) != 0;
}

std::uint8_t CIceCache::Mode()
{
    std::uint8_t mode = 0;
    if (ModeBit(kModeBit0Byte, kModeBit0)) {
        mode |= 0x01;
    }
    if (ModeBit(kModeBit1Byte, kModeBit1)) {
        mode |= kModeBank;
    }
    return mode;
}

bool CIceCache::PollStatus()
{
    const std::int64_t elapsed = Now() - root_->LastRefresh();
    // With the cache off, the status is refreshed on each poll; with it on, a root block that is
    // not stale is reused until kFreshMs has passed.
    if (!enabled_ || root_->IsStale() || elapsed > CStatusRegisterBlock::kFreshMs * TicksPerMs()) {
        root_->StoreReply({});
    }
    interruptFlag_ = core_->InterruptPending();
    return interruptFlag_;
}

void CIceCache::Enable()
{
    enabled_ = true;
    // Writes made while the cache was off did not reach the copies, so none of them may be served
    // now.
    for (CCacheBlock* block : blocks_) {
        block->Invalidate(0);
    }
}

HRESULT CIceCache::SetCacheParameters(std::uint32_t parameter)
{
    // Larger sizes would allocate at a client's word and serve addresses
    // beyond the page.
    if (parameter < 1 || parameter > kMaxCacheParameter || !resizable_) {
        return E_INVALIDARG;
    }
    parameter_ = parameter;
    // The size is part of the set's ordering key. Changing it in place keeps the order because
    // this is the sole block of its bank, space and page.
    resizable_->SetSize(parameter);
    return S_OK;
}

void CIceCache::AppendReadRecord(ByteVector& records, std::uint8_t space, std::uint16_t address)
{
    records.insert(records.end(), {static_cast<std::uint8_t>(space | IceCommandRecord::kReadFlag),
                                   static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address), 0});
}

void CIceCache::Exchange(ByteVector& records)
{
    // Fresh blocks add no records, so a read can get here with nothing to ask, and the pod is then
    // left alone.
    if (records.empty()) {
        return;
    }
    const auto wanted = static_cast<std::uint32_t>(records.size());
    std::uint32_t length = wanted;
    // A transfer that ended with an error status brings no data, whatever
    // its length says.
    if (!core_->Read(records, length) || length != wanted) {
        ThrowReadFailed(*core_);
    }
}

std::uint8_t CIceCache::ReplyByte(const ByteVector& reply, std::size_t record,
                                  std::uint16_t address)
{
    // Record 2 starts at byte 8 and has its data at byte 11. The address must match the request;
    // if it does not, the core is marked out of step before the throw.
    const std::size_t at = record * IceCommandRecord::kSize;
    if (at + IceCommandRecord::kSize > reply.size() || RecordAddress(reply, at) != address) {
        core_->MarkOutOfStep();
        throw CZelmException(ICE_E_READFAILED, "The pod's reply does not match the request.");
    }
    return reply[at + 3];
}

void CIceCache::PlaceUncovered(const RangePlan& plan, std::uint16_t start, const ByteVector& reply,
                               ByteVector& out)
{
    for (std::size_t k = 0; k < plan.uncovered.size(); ++k) {
        // Reply record k belongs to the k-th uncovered position, which holds only if the uncovered
        // records were put first in the request.
        const std::size_t position = plan.uncovered[k];
        out[position] = ReplyByte(reply, k, static_cast<std::uint16_t>(start + position));
    }
}

std::uint8_t CIceCache::Read(std::uint8_t space, std::uint16_t address)
{
    // Mode may have to refresh the status, so it is asked for only when the cache is on.
    if (CCacheBlock* block = enabled_ ? FindBlock(space, address, Mode()) : nullptr) {
        ByteVector records;
        block->AppendRefreshRecords(records);
        Exchange(records);
        // The block takes the reply even when nothing was sent. For a memory block an empty reply
        // sets the stale flag, yet the byte is still there for ReadByte below.
        block->StoreReply(records);
        return block->ReadByte(address);
    }
    ByteVector record{static_cast<std::uint8_t>(space | IceCommandRecord::kReadFlag),
                      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                      0};
    Exchange(record);
    return record[3];
}

CIceCache::RangePlan CIceCache::PlanRange(std::uint8_t space, std::uint16_t start,
                                          std::size_t count)
{
    RangePlan plan;
    // The mode is taken once, so the whole range is looked up in the same bank.
    const std::uint8_t mode = enabled_ ? Mode() : 0;
    for (std::size_t i = 0; i < count;) {
        const auto address = static_cast<std::uint16_t>(start + i);
        CCacheBlock* block = FindBlock(space, address, mode);
        if (!block) {
            plan.uncovered.push_back(i++);
            continue;
        }
        AddUnique(plan.blocks, block);
        // Jumps to the first position after the block: from 0x01F0 in a block that ends at 0x01FF,
        // 16 positions are covered at once.
        i += block->End() - address;
    }
    return plan;
}

void CIceCache::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out)
{
    const RangePlan plan = PlanRange(space, start, out.size());
    ByteVector records;
    // Uncovered records lead the request because PlaceUncovered counts them from record 0.
    for (const std::size_t position : plan.uncovered) {
        AppendReadRecord(records, space, static_cast<std::uint16_t>(start + position));
    }
    for (const CCacheBlock* block : plan.blocks) {
        block->AppendRefreshRecords(records);
    }
    for (std::size_t at = 0; at < records.size(); at += IceCommandRecord::kSize) {
        // Blocks build records from their own space, so bits the caller set above the low six are
        // added here. The low six already agree, as the lookup matched on them.
        records[at] |= space;
    }
    Exchange(records);
    for (CCacheBlock* block : plan.blocks) {
        block->StoreReply(records);
        block->CopyOut(start, out);
    }
    PlaceUncovered(plan, start, records, out);
}

void CIceCache::UpdateAfterWrite(std::uint8_t space, std::uint16_t address, std::uint8_t data,
                                 std::uint8_t mode, bool invalidateFirst)
{
    const std::int64_t now = invalidateFirst ? Now() : 0;
    const auto update = [&](CCacheBlock* block) {
        if (!block) {
            return;
        }
        // Marks the copy stale even if the written byte equals the kept one, a case in which
        // WriteByte alone would change nothing.
        if (invalidateFirst) {
            block->Invalidate(now);
        }
        block->WriteByte(address, data);
    };
    if ((space & kSpaceKindBits) == PodSpace::TargetRam) {
        // A RAM write is applied to the copies of both banks, the other one first. With mode 3,
        // the flipped mode 1 finds bank 0, and the second update finds bank 2.
        update(FindBlock(space, address, static_cast<std::uint8_t>(mode ^ kModeBank)));
    }
    update(FindBlock(space, address, mode));
}

void CIceCache::Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    ByteVector record{static_cast<std::uint8_t>(space & ~IceCommandRecord::kReadFlag),
                      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                      data};
    auto length = static_cast<std::uint32_t>(record.size());
    // The pod is written before the copies, so an exception here leaves them as they were.
    core_->WriteBuffer(record, length);
    if (enabled_) {
        UpdateAfterWrite(space, address, data, Mode(), true);
    }
}

void CIceCache::WriteCmdSequence(const ByteVector& records)
{
    if (!records.empty()) {
        // The core gets a copy to work on; the cache is updated from the caller's records.
        ByteVector sent = records;
        auto length = static_cast<std::uint32_t>(sent.size());
        core_->WriteBuffer(sent, length);
    }
    if (!enabled_ || records.empty()) {
        return;
    }
    const std::uint8_t mode = Mode();
    for (std::size_t at = 0; at + IceCommandRecord::kSize <= records.size();
         at += IceCommandRecord::kSize) {
        // Each whole record is taken as a write here, whereas RunCommand passes over records that
        // carry the read flag.
        UpdateAfterWrite(records[at], RecordAddress(records, at), records[at + 3], mode, false);
    }
}

HRESULT CIceCache::RunCommand(ByteVector& records)
{
    // The core is handed the caller's buffer to change, so the commands are kept aside for the
    // cache update.
    const ByteVector sent = records;
    const HRESULT result = core_->RunCommand(records);
    if (!enabled_) {
        return result;
    }
    // The sequence's writes change pod memory as WriteCmdSequence's do; a
    // copy left as it was would answer the next read with the old byte.
    bool writes = false;
    for (std::size_t at = 0; at + IceCommandRecord::kSize <= sent.size();
         at += IceCommandRecord::kSize) {
        writes = writes || (sent[at] & IceCommandRecord::kReadFlag) == 0;
    }
    // A sequence of reads alone skips the update, and with it the status refresh that Mode may
    // need. The update does not depend on the result.
    if (writes) {
        const std::uint8_t mode = Mode();
        for (std::size_t at = 0; at + IceCommandRecord::kSize <= sent.size();
             at += IceCommandRecord::kSize) {
            if ((sent[at] & IceCommandRecord::kReadFlag) == 0) {
                UpdateAfterWrite(sent[at], RecordAddress(sent, at), sent[at + 3], mode, false);
            }
        }
    }
    return result;
}

void CIceCache::ReadIndirect(std::uint8_t space, const AddressVector& addresses, ByteVector& out)
{
    out.assign(addresses.size(), 0);
    const std::uint8_t mode = enabled_ ? Mode() : 0;
    std::vector<CCacheBlock*> blockOf(addresses.size(), nullptr);
    std::vector<CCacheBlock*> blocks;
    ByteVector records;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        blockOf[i] = FindBlock(space, addresses[i], mode);
        if (blockOf[i]) {
            AddUnique(blocks, blockOf[i]);
        } else {
            // An uncovered address that occurs twice is asked for twice, which keeps records and
            // addresses in step for the loop at the end.
            AppendReadRecord(records, space, addresses[i]);
        }
    }
    for (const CCacheBlock* block : blocks) {
        block->AppendRefreshRecords(records);
    }
    Exchange(records);
    // Every block takes the reply, also an empty one: a status-mirrored
    // register adds no records, yet its status may need reading.
    for (CCacheBlock* block : blocks) {
        block->StoreReply(records);
    }
    std::size_t record = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // The counter moves for uncovered addresses alone: if the first and third of three are
        // uncovered, they take records 0 and 1, and the second comes from its block.
        out[i] = blockOf[i] ? blockOf[i]->ReadByte(addresses[i])
                            : ReplyByte(records, record++, addresses[i]);
    }
}

CVornIceCache::~CVornIceCache() = default;

void CVornIceCache::ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out)
{
    const RangePlan plan = PlanRange(space, start, out.size());
    for (CCacheBlock* block : plan.blocks) {
        // A block is fetched whole and without a look at its staleness, even if the range needs a
        // few of its bytes.
        ByteVector bytes(block->Size());
        auto count = static_cast<std::uint32_t>(bytes.size());
        if (!Core().ReadRange(space, block->Start(), bytes, count) || count != bytes.size()) {
            ThrowReadFailed(Core());
        }
        ByteVector records;
        records.reserve(bytes.size() * IceCommandRecord::kSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto address = static_cast<std::uint16_t>(block->Start() + i);
            // The raw bytes are dressed as reply records so that StoreReply can take them: 256
            // bytes become 1024. For a memory block every address is then present, which leaves it
            // fresh.
            records.insert(records.end(), {space, static_cast<std::uint8_t>(address >> 8),
                                           static_cast<std::uint8_t>(address), bytes[i]});
        }
        block->StoreReply(records);
        block->CopyOut(start, out);
    }
    ByteVector records;
    for (const std::size_t position : plan.uncovered) {
        AppendReadRecord(records, space, static_cast<std::uint16_t>(start + position));
    }
    // This request holds uncovered records alone, so their numbering from 0 fits PlaceUncovered;
    // if blocks cover the whole range, nothing is sent.
    Exchange(records);
    PlaceUncovered(plan, start, records, out);
}
