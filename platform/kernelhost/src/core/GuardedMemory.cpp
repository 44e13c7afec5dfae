// Guarded blocks. With page guards each one ends at a reserved no-access
// page and freed blocks are decommitted and kept in quarantine; a vectored
// handler turns an access fault on such a page into a broken-rule report and
// lets the driver go on. Without them a block lies between guard bytes in the
// process heap and a freed one keeps a fill pattern while in quarantine:
// damage is found when the block is freed or leaves quarantine, at a cost of
// no system call per block.
#include "core/GuardedMemory.h"
#include "kernelhost/MemoryGuards.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/Violations.h"
#include "winsupport/SlimLock.h"

namespace kernelhost::core {

namespace {

constexpr std::size_t kPage = 4096;
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kFreshByte = 0xA5;
constexpr unsigned char kFreedByte = 0xDD;
constexpr std::size_t kQuarantineBlocks = 4096;
// Guard bytes on each side of a block without page guards.
constexpr std::size_t kGuardBytes = 32;

// Read at each allocation only; a region remembers its own kind in paged, so blocks of both kinds
// can exist side by side after a switch.
std::atomic<bool> gPageGuards{true};
// Counts the HostTouch scopes open on this thread, so scopes may nest and do not silence loan
// reports for other threads.
thread_local int tHostTouch = 0;

// Halves 16 until it divides the size: 24 gives 8, 100 gives 4, 5 gives 1. A size of 0 keeps 16.
std::size_t AlignmentFor(std::size_t size)
{
    std::size_t alignment = 16;
    while (alignment > 1 && size % alignment != 0) {
        alignment /= 2;
    }
    return alignment;
}

struct Region {
    char* base = nullptr;      // reservation (or heap block) start
    std::size_t dataBytes = 0; // committed pages before the guard page, or
                               // the bytes up to the trailing guard bytes
    char* block = nullptr;     // the block handed out
    std::size_t size = 0;
    BlockInfo info;
    bool freed = false;
    bool reported = false;
    bool paged = true;
    std::string freedAt;
    // Lent: inaccessible until an access or EndLoan.
    bool lent = false;
    std::string lentRule;
    std::string lentDetail;

    // For a heap block this is where the trailing guard bytes start, not a page.
    char* GuardPage() const { return base + dataBytes; }
    char* End() const { return GuardPage() + (paged ? kPage : kGuardBytes); }
};

// Ends a loan for the whole region at once. The caller holds the regions' mutex; the guard page
// lies past dataBytes and stays closed.
void Unprotect(Region& region)
{
    DWORD old = 0;
    ::VirtualProtect(region.base, region.dataBytes, PAGE_READWRITE, &old);
    region.lent = false;
}

class Regions {
public:
    // Guards the maps, the quarantine and the regions' state. The fault handler locks it on the
    // faulting thread, which may already hold it, hence a recursive mutex.
    winsupport::SlimRecursiveMutex mutex;
    std::map<char*, Region> byBase;
    // Leads from the address handed out to the key of byBase. Entries outlive the free and go only
    // in Release, which is how a second free is recognised.
    std::map<char*, char*> baseByBlock;
    std::deque<char*> quarantine;

    // Finds the region by any address in it, guard area included, whether live or freed. Regions
    // do not overlap, so only the last one starting at or below the address can hold it. The
    // caller holds the mutex while it uses the result.
    Region* Holding(const void* address)
    {
        auto it = byBase.upper_bound(static_cast<char*>(const_cast<void*>(address)));
        if (it == byBase.begin()) {
            return nullptr;
        }
        --it;
        Region& region = it->second;
        return address < region.End() ? &region : nullptr;
    }

    Region* ByBlock(const void* block)
    {
        auto it = baseByBlock.find(static_cast<char*>(const_cast<void*>(block)));
        return it == baseByBlock.end() ? nullptr : &byBase.at(it->second);
    }

    // Keeps a new block's region; answers the block.
    char* Add(char* base, std::size_t dataBytes, char* block, std::size_t size, BlockInfo info,
              bool paged)
    {
        Region region;
        region.base = base;
        region.dataBytes = dataBytes;
        region.block = block;
        region.size = size;
        region.paged = paged;
        region.info = std::move(info);
        std::lock_guard lock(mutex);
        byBase.emplace(base, std::move(region));
        baseByBlock[block] = base;
        return block;
    }

    // Gives a block's memory back; a freed heap block must still hold its fill.
    void Release(char* base)
    {
        Region& region = byBase.at(base);
        if (region.paged) {
            ::VirtualFree(base, 0, MEM_RELEASE);
        } else {
            // ReleaseLive also passes blocks that were never freed, and those hold the driver's
            // data rather than the fill.
            if (region.freed) {
                CheckFreedFill(region);
            }
            ::HeapFree(::GetProcessHeap(), 0, base);
        }
        baseByBlock.erase(region.block);
        byBase.erase(base);
    }

    // Stops at the first changed byte. The time of the write is unknown by now, so the report can
    // name only the offset and where the block was freed.
    static void CheckFreedFill(Region& region)
    {
        const char* end = region.block + region.size;
        for (const char* p = region.block; p < end; ++p) {
            if (static_cast<unsigned char>(*p) != kFreedByte) {
                if (!region.reported) {
                    region.reported = true;
                    ReportViolation({region.info.touchedRule,
                                     "write at offset " + std::to_string(p - region.block) +
                                         " of " + region.info.what + " (freed at " +
                                         region.freedAt + ")",
                                     "a later point"});
                }
                return;
            }
        }
    }
};

Regions& TheRegions()
{
    static Regions regions;
    return regions;
}

// Runs on the faulting thread. Continuing execution repeats the faulting instruction, so each path
// that does so must leave the page accessible first, or the same fault would come again.
LONG CALLBACK OnAccessFault(EXCEPTION_POINTERS* pointers)
{
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const bool write = record->ExceptionInformation[0] == 1;
    char* address = reinterpret_cast<char*>(record->ExceptionInformation[1]);
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    Region* region = regions.Holding(address);
    // Heap blocks have no protected pages of their own, so a fault there belongs to other
    // handlers.
    if (!region || !region->paged) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s at offset %lld of ", write ? "write" : "read",
                  static_cast<long long>(address - region->block));
    // The loan ends for the entire block, so later accesses do not fault. The region's reported
    // flag is left alone: a loan report does not use up the block's one report for an overrun or a
    // touch after free.
    if (region->lent && address < region->GuardPage()) {
        Unprotect(*region);
        if (tHostTouch == 0) {
            ReportViolation({region->lentRule, detail + region->lentDetail,
                             CodeAddress(record->ExceptionAddress) + ", after " + LastPlace()});
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (!region->freed && address < region->GuardPage()) {
        // Lent when the access faulted, and the loan ended on another thread
        // before this handler got the lock: the access may go ahead.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    Violation violation;
    // Also taken for the guard page of a freed block, as freed is tested before the position.
    if (region->freed) {
        violation.rule = region->info.touchedRule;
        violation.detail = detail + region->info.what + " (freed at " + region->freedAt + ")";
        // The driver goes on reading zeros; one report per block.
        ::VirtualAlloc(region->base, region->dataBytes + kPage, MEM_COMMIT, PAGE_READWRITE);
    } else {
        // Only the guard page is left for this case. Reading byte 100 of a 100-byte block lands on
        // its first byte and is reported as offset 100.
        violation.rule = "access outside a block";
        violation.detail = detail + region->info.what + " of " + std::to_string(region->size) +
                           " bytes (allocated at " + region->info.allocatedAt + ")";
        ::VirtualAlloc(region->GuardPage(), kPage, MEM_COMMIT, PAGE_READWRITE);
    }
    violation.place = CodeAddress(record->ExceptionAddress) + ", after " + LastPlace();
    if (!region->reported) {
        region->reported = true;
        ReportViolation(std::move(violation));
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

GuardedMemory& GuardedMemory::Instance()
{
    static GuardedMemory memory;
    // Installed once, at the first use of the instance. The argument 1 puts it ahead of other
    // vectored handlers, and vectored handlers run before a driver's own __try blocks.
    static const PVOID handler = ::AddVectoredExceptionHandler(1, OnAccessFault);
    (void)handler;
    return memory;
}

void* GuardedMemory::Allocate(std::size_t size, BlockInfo info, bool zeroed)
{
    if (!gPageGuards) {
        return AllocateInHeap(size, std::move(info), zeroed);
    }
    // The end of the block is pushed against the guard page, so an overrun faults at its first
    // byte. For 100 bytes the alignment is 4, dataBytes 4096 and the block starts at base + 3996;
    // for 4096 bytes dataBytes is 8192 and the block starts at base + 4096.
    const std::size_t alignment = AlignmentFor(size);
    const std::size_t dataBytes = (size + alignment + kPage - 1) / kPage * kPage;
    // Reserves one page more than is committed below; that last page is the guard, and any access
    // to it faults.
    char* base =
        static_cast<char*>(::VirtualAlloc(nullptr, dataBytes + kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (!base || !::VirtualAlloc(base, dataBytes, MEM_COMMIT, PAGE_READWRITE)) {
        if (base) {
            ::VirtualFree(base, 0, MEM_RELEASE);
        }
        return nullptr;
    }
    const std::size_t slack = (alignment - size % alignment) % alignment;
    char* block = base + dataBytes - slack - size;
    // Fills everything first, then the block over it. What remains in front of the block is the
    // pattern Free compares, since a write there does not fault.
    std::memset(base, kGuardByte, dataBytes);
    std::memset(block, zeroed ? 0 : kFreshByte, size);

    return TheRegions().Add(base, dataBytes, block, size, std::move(info), true);
}

// For 100 bytes the heap block takes 164: 32 guard bytes, the data, 32 guard bytes. dataBytes is
// then 132, which makes GuardPage the start of the trailing guard.
void* GuardedMemory::AllocateInHeap(std::size_t size, BlockInfo info, bool zeroed)
{
    const std::size_t dataBytes = kGuardBytes + size;
    char* base = static_cast<char*>(::HeapAlloc(::GetProcessHeap(), 0, dataBytes + kGuardBytes));
    if (!base) {
        return nullptr;
    }
    char* block = base + kGuardBytes;
    std::memset(base, kGuardByte, kGuardBytes);
    std::memset(block, zeroed ? 0 : kFreshByte, size);
    std::memset(block + size, kGuardByte, kGuardBytes);

    return TheRegions().Add(base, dataBytes, block, size, std::move(info), false);
}

// Accepts only the exact start of a block; a pointer into its middle is NotABlock. So is a block
// that has already left quarantine, because Release dropped its entries.
FreeOutcome GuardedMemory::Free(void* block, const std::string& freedAt)
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    Region* region = regions.ByBlock(block);
    if (!region) {
        return FreeOutcome::NotABlock;
    }
    if (region->freed) {
        return FreeOutcome::AlreadyFreed;
    }
    // The scan below reads the region, and on a lent one it would fault and be reported as a
    // broken loan.
    if (region->lent) {
        Unprotect(*region);
    }
    // Guard bytes before and after the block must be as they were written.
    const char* guardEnd = region->End() - (region->paged ? kPage : 0);
    bool damaged = false;
    for (const char* p = region->base; p < region->block && !damaged; ++p) {
        damaged = static_cast<unsigned char>(*p) != kGuardByte;
    }
    for (const char* p = region->block + region->size; p < guardEnd && !damaged; ++p) {
        damaged = static_cast<unsigned char>(*p) != kGuardByte;
    }
    if (damaged && !region->reported) {
        region->reported = true;
        ReportViolation({"write outside a block",
                         region->info.what + " of " + std::to_string(region->size) +
                             " bytes (allocated at " + region->info.allocatedAt + ")",
                         freedAt});
    }
    // Set under the mutex together with the closing of the pages: a thread that faults on them
    // waits in the handler and then sees the block as freed.
    region->freed = true;
    region->freedAt = freedAt;
    if (region->paged) {
        ::VirtualFree(region->base, region->dataBytes, MEM_DECOMMIT);
    } else {
        std::memset(region->block, kFreedByte, region->size);
    }
    // Decommitting keeps the address range reserved, so no new block can take it while a stale
    // pointer may still be used. With the 4097th freed block the oldest one is released.
    regions.quarantine.push_back(region->base);
    if (regions.quarantine.size() > kQuarantineBlocks) {
        regions.Release(regions.quarantine.front());
        regions.quarantine.pop_front();
    }
    return FreeOutcome::Freed;
}

// Answers a copy, as the region may be gone once the mutex is released.
std::optional<BlockInfo> GuardedMemory::LiveBlock(const void* block) const
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    const Region* region = regions.ByBlock(block);
    if (!region || region->freed) {
        return std::nullopt;
    }
    return region->info;
}

// Knows a freed block only while it is in quarantine; after that the answer is empty.
std::optional<FreedBlock> GuardedMemory::FreedBlockAt(const void* block) const
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    const Region* region = regions.ByBlock(block);
    if (!region || !region->freed) {
        return std::nullopt;
    }
    return FreedBlock{region->info, region->freedAt, region->size};
}

// Still answers for a freed block in quarantine. 0 means an unknown block or one of size 0.
std::size_t GuardedMemory::SizeOf(const void* block) const
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    const Region* region = regions.ByBlock(block);
    return region ? region->size : 0;
}

bool GuardedMemory::Contains(const void* block, const void* address, std::size_t size) const
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    const Region* region = regions.ByBlock(block);
    if (!region || region->freed) {
        return false;
    }
    const char* start = static_cast<const char*>(address);
    // The end is exclusive: in a 16-byte block, 8 bytes at offset 8 fit and 9 do not.
    return start >= region->block && start + size <= region->block + region->size;
}

void* GuardedMemory::BlockHolding(const void* address) const
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    Region* region = regions.Holding(address);
    if (!region || region->freed) {
        return nullptr;
    }
    const char* start = static_cast<const char*>(address);
    // Holding also matches the guard areas, so the address is checked against the block itself.
    return start >= region->block && start < region->block + region->size ? region->block : nullptr;
}

void GuardedMemory::Lend(void* block, std::string rule, std::string detail)
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    Region* region = regions.ByBlock(block);
    // A second loan changes nothing and the first rule and detail stay. Heap blocks cannot be
    // lent, as page protection would close their neighbours too.
    if (!region || region->freed || !region->paged || region->lent) {
        return;
    }
    region->lent = true;
    region->lentRule = std::move(rule);
    region->lentDetail = std::move(detail);
    DWORD old = 0;
    ::VirtualProtect(region->base, region->dataBytes, PAGE_NOACCESS, &old);
}

void GuardedMemory::EndLoan(void* block)
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    Region* region = regions.ByBlock(block);
    // An access may have ended the loan already; then there is nothing to undo.
    if (region && region->lent) {
        Unprotect(*region);
    }
}

void GuardedMemory::ReleaseLive()
{
    Regions& regions = TheRegions();
    std::lock_guard lock(regions.mutex);
    // Collected first, because Release erases from the map being walked. Freed blocks must stay:
    // the quarantine still lists their bases, and Release would throw on a missing one.
    std::vector<char*> live;
    for (const auto& [base, region] : regions.byBase) {
        if (!region.freed) {
            live.push_back(base);
        }
    }
    for (char* base : live) {
        regions.Release(base);
    }
}

HostTouch::HostTouch() noexcept
{
    ++tHostTouch;
}

HostTouch::~HostTouch()
{
    --tHostTouch;
}

} // namespace kernelhost::core

void kernelhost::UsePageGuards(bool on) noexcept
{
    core::gPageGuards = on;
}
