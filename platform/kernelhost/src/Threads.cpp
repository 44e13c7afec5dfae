// Work items, system threads, thread objects and handles. Each work item
// and each system thread runs on a host thread of its own at PASSIVE_LEVEL.
#include <utility>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;

struct IO_WORKITEM {
    PDEVICE_OBJECT device;
};

// A thread object: signalled when its thread ends, freed at its last reference.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    // Counts the open handle, the running thread and the references handed out by the Ob calls. It
    // changes under the host state's mutex, and Release drops the object at zero.
    LONG references;
    bool running;
    std::string createdAt;
    // What it was started with, so that a removal can tell its device's threads.
    PVOID context;
    KPRIORITY priority;
};

struct OBJECT_TYPE {
    int unused;
};

namespace {

constexpr UCHAR kThreadObject = 6;

OBJECT_TYPE gThreadType{};
POBJECT_TYPE gThreadTypePointer = &gThreadType;

// Unwinds a system thread from PsTerminateSystemThread to its root.
struct ThreadExit {};

// The thread object of the calling thread: a system thread's own, else one
// kept for each other host thread.
thread_local PKTHREAD tCurrentThread = nullptr;
thread_local KTHREAD tOtherThread{};

// Drops one reference and, at zero, removes the object from threadObjects. PsCreateSystemThread
// makes no entry for a host thread's tOtherThread, so there the erase finds nothing. The memory
// itself goes with the last shared owner, which can be the closure in PsCreateSystemThread.
void Release(PKTHREAD thread)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    if (--thread->references == 0) {
        state.threadObjects.erase(thread);
    }
}

// Run once the routine of a work item or system thread is done. A raised level or a spin lock
// still held is reported, the locks are let go and the level is put back, so that the closing
// steps run at PASSIVE_LEVEL.
void CheckPassiveReturn(const char* what)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || HeldSpinLocks() != 0) {
        Report(std::string(what) + " returned at a raised level or holding a spin lock",
               ReleaseSpinLocksBeyond(0), kernelhost::core::LastPlace());
        SetCurrentIrql(PASSIVE_LEVEL);
    }
}

} // namespace

POBJECT_TYPE* PsThreadType = &gThreadTypePointer;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.workItemFailures.Fire()) {
        return nullptr;
    }
    auto* item = static_cast<PIO_WORKITEM>(kernelhost::core::GuardedMemory::Instance().Allocate(
        sizeof(IO_WORKITEM), {"work item", Place(place)}, true));
    if (!item) {
        return nullptr;
    }
    item->device = device;
    WorkItemRecord& record = state.workItems[item];
    record.device = device;
    record.allocatedAt = Place(place);
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue,
                     PVOID context, std::source_location place)
{
    (void)queue;
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    {
        std::lock_guard lock(state.mutex);
        auto found = state.workItems.find(item);
        if (found == state.workItems.end()) {
            Report("queue of no work item", "", place);
            return;
        }
        if (found->second.queued) {
            Report("work item queued twice", "allocated at " + found->second.allocatedAt, place);
            return;
        }
        found->second.queued = true;
        ++state.devices[item->device].references;
    }
    {
        std::lock_guard lock(state.scheduler.Mutex());
        // Raised before the thread starts, so that code watching this count cannot miss an item
        // whose thread has not run yet.
        ++state.runningWorkItems;
    }
    PDEVICE_OBJECT device = item->device;
    // Works from copies of the device, routine and context, since the routine may free its own
    // item. After that, item serves as a lookup key and is not read through.
    state.scheduler.StartThread([&state, item, routine, device, context] {
        SetCurrentIrql(PASSIVE_LEVEL);
        {
            std::lock_guard lock(state.mutex);
            auto found = state.workItems.find(item);
            if (found != state.workItems.end()) {
                // Cleared before the routine runs, so the routine may queue the same item again or
                // free it without a report.
                found->second.queued = false;
                found->second.running = true;
            }
        }
        routine(device, context);
        CheckPassiveReturn("work item");
        {
            std::lock_guard lock(state.mutex);
            // Looked up afresh: if the routine freed the item, its record is gone and there is
            // nothing to mark.
            auto found = state.workItems.find(item);
            if (found != state.workItems.end()) {
                found->second.running = false;
            }
        }
        // The device reference goes before the count drops, so whoever sees runningWorkItems reach
        // zero finds no work item still holding a device.
        ReleaseDevice(device);
        std::lock_guard lock(state.scheduler.Mutex());
        --state.runningWorkItems;
        state.scheduler.Changed();
    });
}

void IoFreeWorkItem(PIO_WORKITEM item, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.workItems.find(item);
    if (found == state.workItems.end()) {
        Report(kernelhost::core::GuardedMemory::Instance().FreedBlockAt(item)
                   ? "double free"
                   : "free of no work item",
               "work item", place);
        return;
    }
    if (found->second.queued) {
        Report("work item freed while queued", "allocated at " + found->second.allocatedAt, place);
    }
    state.workItems.erase(found);
    kernelhost::core::GuardedMemory::Instance().Free(item, Place(place));
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID context,
                              std::source_location place)
{
    RequirePassive("PsCreateSystemThread", place);
    (void)desiredAccess;
    (void)objectAttributes;
    (void)processHandle;
    (void)clientId;
    kernelhost::core::NoteLastPlace(place);
    HostState& state = State();
    auto owner = std::make_shared<KTHREAD>();
    PKTHREAD thread = owner.get();
    thread->Header.Type = kThreadObject;
    thread->Header.SignalState = 0;
    // Example: creation gives 2, ObReferenceObjectByHandle makes 3, ZwClose 2, the thread's end 1,
    // and the last ObDereferenceObject 0, which erases the object.
    thread->references = 2; // the handle and the running thread
    thread->running = true;
    thread->createdAt = Place(place);
    thread->context = context;
    thread->priority = 8;
    {
        std::lock_guard lock(state.mutex);
        state.threadObjects[thread] = owner;
        // The handle and its entry are in place before the thread starts, so the start routine can
        // use them at once.
        const auto handle = reinterpret_cast<HANDLE>(state.nextHandle += 4);
        state.handles[handle] = {HandleKind::Thread, thread, {}, {}};
        *threadHandle = handle;
    }
    state.scheduler.StartThread([&state, thread, owner, startRoutine, context] {
        SetCurrentIrql(PASSIVE_LEVEL);
        tCurrentThread = thread;
        try {
            startRoutine(context);
            // Reached when the routine returns normally; the proper end is the throw in
            // PsTerminateSystemThread, which skips this line. Either way the closing steps below
            // run.
            Report("system thread returned without PsTerminateSystemThread", "", thread->createdAt);
        } catch (const ThreadExit&) {
        }
        CheckPassiveReturn("system thread");
        // The thread's own reference goes before anyone waiting sees it end;
        // owner keeps the object's memory until the signal is given.
        {
            std::lock_guard lock(state.mutex);
            // ThreadRunningWithin and ReportThreadLeftovers read this under the same mutex, so
            // from here on the thread no longer counts as running.
            thread->running = false;
        }
        Release(thread);
        std::lock_guard lock(state.scheduler.Mutex());
        thread->Header.SignalState = 1;
        state.scheduler.Changed();
    });
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread()
{
    // A null tCurrentThread means the caller is not on a thread made by PsCreateSystemThread; work
    // item threads get tOtherThread too.
    return tCurrentThread ? tCurrentThread : &tOtherThread;
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    return std::exchange(thread->priority, priority);
}

// Does not return: the throw runs the destructors of the frames it leaves and lands in the handler
// in PsCreateSystemThread. It belongs on a system thread, as no such handler stands around a work
// item's routine.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus)
{
    (void)exitStatus;
    throw ThreadExit{};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID handleInformation,
                                   std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("ObReferenceObjectByHandle", place);
    (void)desiredAccess;
    (void)accessMode;
    (void)handleInformation;
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.handles.find(handle);
    // A null objectType skips the type check; otherwise it has to be the pointer that
    // *PsThreadType holds. A refused call leaves a null object and takes no reference.
    if (found == state.handles.end() || found->second.kind != HandleKind::Thread ||
        (objectType && objectType != &gThreadType)) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    auto* thread = static_cast<PKTHREAD>(found->second.object);
    ++thread->references;
    *object = thread;
    return STATUS_SUCCESS;
}

LONG_PTR ObReferenceObject(PVOID object)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    return ++static_cast<PKTHREAD>(object)->references;
}

LONG_PTR ObDereferenceObject(PVOID object)
{
    auto* thread = static_cast<PKTHREAD>(object);
    LONG_PTR left;
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        // Worked out before Release, because the object may be gone after it.
        left = thread->references - 1;
    }
    Release(thread);
    return left;
}

NTSTATUS ZwClose(HANDLE handle, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("ZwClose", place);
    HostState& state = State();
    HandleEntry entry;
    {
        std::lock_guard lock(state.mutex);
        auto found = state.handles.find(handle);
        if (found == state.handles.end()) {
            Report("close of no handle", "", place);
            return STATUS_INVALID_PARAMETER;
        }
        // Copied out because the entry is erased at once; from then on a second close of this
        // handle is reported as no handle.
        entry = found->second;
        state.handles.erase(found);
        state.openKeys.erase(handle);
    }
    if (entry.kind == HandleKind::Thread) {
        Release(static_cast<PKTHREAD>(entry.object));
    }
    return STATUS_SUCCESS;
}

namespace kernelhost::detail {

// Tells whether a running thread was started with a context inside the half-open range. With start
// 0x1000 and size 0x200, a context of 0x11FF counts and 0x1200 does not.
bool ThreadRunningWithin(const void* start, std::size_t size)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    const char* begin = static_cast<const char*>(start);
    for (const auto& [object, owner] : state.threadObjects) {
        auto* thread = static_cast<PKTHREAD>(object);
        const char* at = static_cast<const char*>(thread->context);
        if (thread->running && at >= begin && at < begin + size) {
            return true;
        }
    }
    return false;
}

void ReportThreadLeftovers(const std::string& at)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    // An ended thread is still listed when a handle or object pointer was not given back, since
    // Release erases the object at the last one.
    for (const auto& [object, owner] : state.threadObjects) {
        auto* thread = static_cast<PKTHREAD>(object);
        Report(thread->running ? "system thread still running" : "thread object reference left",
               at + " (created at " + thread->createdAt + ")");
    }
}

} // namespace kernelhost::detail
