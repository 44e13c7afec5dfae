// Pool memory: guarded blocks counted per tag, with failures on demand and
// reports of double frees and paged allocations at DISPATCH_LEVEL.
#include "HostState.h"

using namespace kernelhost::detail;

namespace {

// Keeps a live-block map and per-tag counters in step: an allocation adds to both, and a free
// looks the block up, updates its tag's counts and drops the entry before the guarded memory is
// given back. ExFreePoolWithTag only compares tags and leaves the rest to ExFreePool. The helper
// here dereferences the lookup unchecked, so its caller must hold the state mutex and know that
// the block is live.
void CountFree(HostState& state, void* block)
{
    auto it = state.poolBlocks.find(block);
    TagCounts& counts = state.tags[it->second.tag];
    ++counts.frees;
    --counts.liveBlocks;
    counts.liveBytes -= it->second.size;
    state.poolBlocks.erase(it);
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    if (type == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Report("paged allocation at DISPATCH_LEVEL", "tag '" + TagText(tag) + "'", place);
    }
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    // A forced failure returns before anything is counted, so the tag's numbers cover only blocks
    // really handed out.
    if (state.poolFailures[tag].Fire()) {
        return nullptr;
    }
    std::string what = "pool block of tag '";
    what += TagText(tag);
    what += '\'';
    void* block = kernelhost::core::GuardedMemory::Instance().Allocate(
        bytes, {what, Place(place), "freed pool block touched"}, false);
    if (!block) {
        return nullptr;
    }
    // The requested size is stored, as the free subtracts the same number: two blocks of 100 bytes
    // with one freed leave liveBlocks 1 and liveBytes 100.
    state.poolBlocks[block] = {tag, bytes, Place(place)};
    TagCounts& counts = state.tags[tag];
    ++counts.allocations;
    ++counts.liveBlocks;
    counts.liveBytes += bytes;
    return block;
}

void ExFreePool(PVOID block, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto& memory = kernelhost::core::GuardedMemory::Instance();
    if (!state.poolBlocks.count(block)) {
        if (auto freed = memory.FreedBlockAt(block)) {
            Report("double free",
                   freed->info.what + " (allocated at " + freed->info.allocatedAt + ", freed at " +
                       freed->freedAt + ")",
                   place);
        } else {
            Report("free of memory that is no pool block", "", place);
        }
        return;
    }
    // Read before CountFree, which erases the entry.
    const SIZE_T size = state.poolBlocks[block].size;
    if (PKDPC dpc = QueuedDpcWithin(block, size)) {
        Report("pool block freed with a deferred procedure call queued inside",
               "pool block of tag '" + TagText(state.poolBlocks[block].tag) + "'", place);
        // Taken off the queue before the memory goes, or it would later be run from a freed block.
        KeRemoveQueueDpc(dpc);
    }
    CountFree(state, block);
    memory.Free(block, Place(place));
}

void ExFreePoolWithTag(PVOID block, ULONG tag, std::source_location place)
{
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        auto it = state.poolBlocks.find(block);
        if (it != state.poolBlocks.end() && it->second.tag != tag) {
            std::string detail = TagText(it->second.tag);
            detail += " freed as ";
            detail += TagText(tag);
            Report("pool block freed with another tag", detail, place);
        }
    }
    // A wrong tag is reported but the block is still freed, and counted under the tag it was
    // allocated with.
    ExFreePool(block, place);
}
