// The I/O manager: requests, their stack locations, sending, completion and
// cancellation, with the request rules checked at each step.
#include <cstdio>
#include <optional>
#include <utility>

#include "HostState.h"
#include "LockRules.h"
#include "RequestRules.h"

using namespace kernelhost::detail;

namespace {

// Carries requests through their life: allocation, sending down a device stack, completion back
// up, cancellation and freeing. Beside each request's memory stands an IrpRecord in the host's
// map, which holds what the rule checks need and can outlive that memory. IoCallDriver moves the
// request one location down and runs the dispatch routine; IoCompleteRequest checks the caller's
// right to complete it, then Complete climbs the locations and runs their completion routines. The
// climb ends when a routine keeps the request, when a driver's own request is back with it, or in
// FinishAtOrigin, which settles with the requester.
constexpr CSHORT kIrpType = 6;

std::string Hex(const void* address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

std::string Describe(PIRP irp)
{
    return "request " + Hex(irp);
}

// The locations lie directly behind the IRP in the same allocation. Location n, counted from 1, is
// at index n - 1.
PIO_STACK_LOCATION StackLocations(PIRP irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// Puts the request back to the state before its first send, keeping its type, size and stack
// count. With 3 locations CurrentLocation becomes 4 and the pointer stands one past the last
// location, so the first send lands in location 3.
void ResetRequest(PIRP irp)
{
    const CHAR stackCount = irp->StackCount;
    std::memset(&irp->IoStatus, 0, sizeof irp->IoStatus);
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->PendingReturned = FALSE;
    irp->Cancel = FALSE;
    irp->CancelRoutine = nullptr;
    irp->UserIosb = nullptr;
    irp->UserEvent = nullptr;
    irp->CurrentLocation = static_cast<CHAR>(stackCount + 1);
    irp->Tail.Overlay.CurrentStackLocation = StackLocations(irp) + stackCount;
    std::memset(StackLocations(irp), 0, sizeof(IO_STACK_LOCATION) * stackCount);
}

void ResetMarks(IrpRecord& record, CHAR stackCount)
{
    // Marks are indexed by location number, so slot 0 is spare and the last slot stands for the
    // position above the top: 3 locations need slots 0 to 4.
    const std::size_t slots = static_cast<std::size_t>(stackCount) + 2;
    record.delivered.assign(slots, false);
    record.deliveredRoutine.assign(slots, nullptr);
    record.completedPast.assign(slots, false);
    record.finalMark.assign(slots, false);
    record.answers.clear();
    record.reachedLower = false;
}

// A freed request named for a report, or an empty text when it is live.
std::string FreedRequest(PIRP irp)
{
    // Looks the address up without reading through it, since the memory behind it may be gone.
    auto freed = kernelhost::core::GuardedMemory::Instance().FreedBlockAt(irp);
    if (!freed) {
        return {};
    }
    return Describe(irp) + " (completed or freed at " + freed->freedAt + ")";
}

// Frees the request together with its system buffer. The record is erased here only if no
// IoCallDriver frame still uses it; otherwise the outermost such frame erases it. Callers must not
// use the record after this returns.
void FreeRequestMemory(PIRP irp, IrpRecord& record, const std::string& at)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    record.freed = true;
    if (record.systemBuffer) {
        kernelhost::core::GuardedMemory::Instance().Free(record.systemBuffer, at);
        record.systemBuffer = nullptr;
    }
    kernelhost::core::GuardedMemory::Instance().Free(irp, at);
    if (record.callFrames == 0) {
        state.irps.erase(irp);
    }
}

void Complete(PIRP irp, IrpRecord& record, const std::source_location& place);

} // namespace

namespace kernelhost::detail {

// The pointer stays valid after the lock is dropped because map nodes do not move, but only until
// the record is erased. A record that is found may already be marked freed, so callers test for
// both.
IrpRecord* RecordOf(PIRP irp)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto it = state.irps.find(irp);
    return it == state.irps.end() ? nullptr : &it->second;
}

PIRP AllocateRequest(CCHAR stackSize, IrpOrigin origin, const std::string& place)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    // Fire comes first, so a call with a bad stack size also counts towards the planned failure.
    if (state.irpFailures.Fire() || stackSize < 1) {
        return nullptr;
    }
    const std::size_t size = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * stackSize;
    auto* irp = static_cast<PIRP>(kernelhost::core::GuardedMemory::Instance().Allocate(
        size, {"request", place, "request touched after completion"}, true));
    if (!irp) {
        return nullptr;
    }
    irp->Type = kIrpType;
    irp->Size = static_cast<USHORT>(size);
    irp->StackCount = stackSize;
    ResetRequest(irp);
    IrpRecord& record = state.irps[irp];
    record = IrpRecord{};
    record.origin = origin;
    record.allocatedAt = place;
    ResetMarks(record, stackSize);
    return irp;
}

// The request has come back to whoever made it.
void FinishAtOrigin(PIRP irp, IrpRecord& record)
{
    // The origin decides who is owed what: a driver's request stays allocated and is reported, a
    // built one answers through its caller's buffers, and a host one calls back. The last two are
    // freed here.
    switch (record.origin) {
    case IrpOrigin::Driver:
        record.out = false;
        record.cameBack = true;
        Report("a request the driver allocated completed to its top",
               Describe(irp) + ": its completion routine must answer "
                               "STATUS_MORE_PROCESSING_REQUIRED",
               record.completedAt);
        return;
    case IrpOrigin::Threaded: {
        if (record.systemBuffer && record.userOutput && NT_SUCCESS(irp->IoStatus.Status)) {
            // Information is set by the completing driver and may exceed the caller's buffer: with
            // 64 reported and room for 16, 16 bytes are copied. The copy has to come before the
            // request is freed, as the system buffer goes with it.
            const ULONG count = static_cast<ULONG>(
                std::min<ULONG_PTR>(irp->IoStatus.Information, record.userOutputLength));
            std::memcpy(record.userOutput, record.systemBuffer, count);
        }
        PIO_STATUS_BLOCK status = irp->UserIosb;
        PKEVENT event = irp->UserEvent;
        if (status) {
            *status = irp->IoStatus;
        }
        // The event is set after the output and the status are written, because a waiter may read
        // both as soon as it wakes.
        if (event) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        }
        FreeRequestMemory(irp, record, record.completedAt);
        return;
    }
    case IrpOrigin::Host: {
        // Moved out of the record so that it can run only once, and called before the free so that
        // it can still read the request.
        auto finished = std::move(record.onFinished);
        if (finished) {
            finished(irp);
        }
        FreeRequestMemory(irp, record, record.completedAt);
        return;
    }
    }
}

// Finds the requests that have the device at a live location, plus the driver's own requests that
// are out at a device below it. The second group is needed because a driver that allocates a
// request may have no location in it that names its device.
std::vector<PIRP> RequestsHeldBy(PDEVICE_OBJECT device)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    const kernelhost::core::HostTouch touch;
    std::vector<PIRP> held;
    std::vector<PDEVICE_OBJECT> below;
    for (PDEVICE_OBJECT lower = state.devices[device].lower; lower;
         lower = state.devices[lower].lower) {
        below.push_back(lower);
    }
    for (auto& [irp, record] : state.irps) {
        if (record.freed) {
            continue;
        }
        bool holds = false;
        // Locations from the current one up to the top are live. With 3 locations and
        // CurrentLocation 2, locations 2 and 3 are examined; a request already above its top has
        // none and is not held.
        for (CHAR location = irp->CurrentLocation; location <= irp->StackCount && !holds;
             ++location) {
            if (location < 1) {
                continue;
            }
            PDEVICE_OBJECT at = StackLocations(irp)[location - 1].DeviceObject;
            holds = at == device || (record.origin == IrpOrigin::Driver && record.out &&
                                     device->DriverObject == state.driver &&
                                     std::find(below.begin(), below.end(), at) != below.end());
        }
        if (holds) {
            held.push_back(irp);
        }
    }
    return held;
}

} // namespace kernelhost::detail

namespace {

// Each pass retires the current location, steps up and runs the routine that was stored in the
// retired one. With 2 locations and CurrentLocation 1, the first routine gets the device of
// location 2; the second is called at the top, with no device. A request already above its top
// skips the loop and goes straight to FinishAtOrigin.
void Complete(PIRP irp, IrpRecord& record, const std::source_location& place)
{
    record.completedAt = Place(place);
    // Nonzero while the climb itself holds the request, which is how IoCompleteRequest recognises
    // a second completion.
    ++record.completing;
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) != 0;
        NoteLocationCompleted(record, irp->CurrentLocation, irp->PendingReturned != 0);
        // Copied out because the location is cleared before the routine runs; the routine may send
        // the request again or free it.
        const PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
        PVOID context = done->Context;
        const UCHAR control = done->Control;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        done->Control = 0;
        done->CompletionRoutine = nullptr;
        done->Context = nullptr;
        const NTSTATUS status = irp->IoStatus.Status;
        // The success and error flags follow the final status, while the cancel flag follows
        // irp->Cancel whatever the status is. A routine set for cancel alone therefore still runs
        // when a cancelled request ends in success.
        const bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                        (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                        (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        const bool atTop = irp->CurrentLocation == irp->StackCount + 1;
        // ownerLocation is where the request stood when its owner sent it. If it was sent from
        // location 3, it is back as soon as the climb reaches 3.
        if (record.origin == IrpOrigin::Driver && irp->CurrentLocation == record.ownerLocation) {
            record.out = false;
            record.cameBack = true;
        }
        if (invoke) {
            PDEVICE_OBJECT device =
                atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // Dropped before the call, since the routine may keep the request and a later
            // IoCompleteRequest must not count as a double completion. After the call the record
            // may no longer exist to be changed.
            --record.completing;
            // Read before the routine runs, because afterwards the location may be gone.
            const bool power = !atTop && SerialisedPowerAt(*IoGetCurrentIrpStackLocation(irp));
            // A built request is its routine's driver's from the routine's
            // start: it may hand it back with IoCompleteRequest on another
            // thread before the routine has even returned.
            const bool builtAtTop = atTop && record.origin == IrpOrigin::Threaded;
            if (builtAtTop) {
                std::lock_guard lock(State().mutex);
                record.keptAtTop = true;
            }
            NTSTATUS answer;
            {
                kernelhost::core::RoutineScope scope(reinterpret_cast<void*>(routine));
                answer = routine(device, irp, context);
            }
            if (answer == STATUS_MORE_PROCESSING_REQUIRED) {
                // The request belongs to that routine's driver now; it may be freed.
                return;
            }
            // Looked up afresh because the routine may have freed the request, and the record with
            // it, although its answer lets the climb go on.
            IrpRecord* again = RecordOf(irp);
            if (!again || again->freed) {
                Report("request freed by a completion routine that let completion go on",
                       Describe(irp), record.completedAt);
                return;
            }
            if (builtAtTop) {
                std::lock_guard lock(State().mutex);
                again->keptAtTop = false;
            }
            if (power && IsDriverDevice(device)) {
                CheckPowerRequestLeaves(irp, device, "its completion routine let it go on",
                                        kernelhost::core::LastPlace());
            }
            ++record.completing;
        } else if (irp->PendingReturned && !atTop) {
            // With no completion routine the mark travels up by itself.
            IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
        }
        // The climb must not pass the owner of a driver-allocated request. If the owner has a
        // location of its own, it simply stops there; above the top, FinishAtOrigin reports that
        // no routine kept the request.
        if (record.origin == IrpOrigin::Driver && record.cameBack) {
            --record.completing;
            if (irp->CurrentLocation > irp->StackCount) {
                FinishAtOrigin(irp, record);
            }
            return;
        }
    }
    --record.completing;
    FinishAtOrigin(irp, record);
}

} // namespace

void IoMarkIrpPending(PIRP irp, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    IrpRecord* record = RecordOf(irp);
    if (!record || record->freed) {
        Report("request touched after completion", FreedRequest(irp), place);
        return;
    }
    if (TouchedWhileBelow(irp, *record, "marked pending", place)) {
        return;
    }
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
    // Marks made from the host's own code are not noted, so reports name a place in the driver.
    if (!kernelhost::core::IsHostPlace(place)) {
        std::lock_guard lock(State().mutex);
        record->markedAt = Place(place);
    }
}

// Moves the request down one location, calls the target's dispatch routine and checks its answer
// against what became of the request. The request may be completed and freed inside the dispatch
// call, so whatever is needed afterwards is saved first or read from the record.
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    // Asked ahead of the early returns, so that a refused call has asked as well.
    const bool viaPoCallDriver = TakeViaPoCallDriver();
    IrpRecord* record = RecordOf(irp);
    if (!record || record->freed) {
        Report("request touched after completion",
               "sent again: " + (record ? Describe(irp) : FreedRequest(irp)), place);
        return STATUS_INVALID_PARAMETER;
    }
    if (TouchedWhileBelow(irp, *record, "sent on again", place)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A request with 2 locations starts at 3, so two sends bring it to 1 and a third finds no
    // location to move to.
    if (irp->CurrentLocation <= 1) {
        Report("request sent on with no free stack location",
               Describe(irp) + " to a device of stack size " + std::to_string(device->StackSize) +
                   " (" + std::to_string(irp->StackCount) + " locations)",
               place);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // This is the owner's own send, not a driver passing the request further down; the location it
    // leaves from is where Complete will recognise its return.
    if (record->origin == IrpOrigin::Driver && !record->out) {
        if (record->cameBack) {
            Report("request reused without IoReuseIrp",
                   Describe(irp) + " (allocated at " + record->allocatedAt + ")", place);
            // Cleared although the misuse is reported, because Complete would otherwise take the
            // request as returned on its first step up.
            record->cameBack = false;
        }
        record->out = true;
        record->ownerLocation = irp->CurrentLocation;
    }
    // The location the request moves to still names its sender: a copy or
    // a skipped location carries the sender's device object.
    PDEVICE_OBJECT sender = StackLocations(irp)[irp->CurrentLocation - 2].DeviceObject;
    const bool senderIsDriver = IsDriverDevice(sender) && sender != device;
    CheckNextLocation(irp, *record, place);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (senderIsDriver && location->MajorFunction == IRP_MJ_POWER) {
        if (!viaPoCallDriver) {
            Report("power request sent on other than by PoCallDriver", Describe(irp), place);
        }
        if (IsSerialisedPower(irp) && !location->CompletionRoutine) {
            CheckPowerRequestLeaves(irp, sender, "sent on with no completion routine",
                                    Place(place));
        }
    }
    location->DeviceObject = device;
    // Saved now, since the request may no longer be readable once the dispatch routine returns.
    const CHAR at = irp->CurrentLocation;
    const UCHAR major = location->MajorFunction;
    NoteDelivery(irp, *record, device);
    // Keeps the record in the map until this call is done with it, even if the request is freed
    // meanwhile.
    ++record->callFrames;

    const PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
    const bool driverDispatch = IsDriverDevice(device);
    // Taken before the call so that CheckDispatchReturn can compare the interrupt level and the
    // number of held spin locks with those on return.
    const KIRQL irql = KeGetCurrentIrql();
    const int held = HeldSpinLocks();
    NTSTATUS status;
    // The dispatch routine is what broke a rule about its answer.
    std::string returnedAt;
    {
        kernelhost::core::RoutineScope scope(reinterpret_cast<void*>(dispatch));
        // The bus is the host's own code.
        std::optional<kernelhost::core::HostTouch> bus;
        if (!driverDispatch) {
            bus.emplace();
        }
        status = dispatch(device, irp);
        returnedAt = scope.Where("dispatch routine");
    }
    if (driverDispatch) {
        CheckDispatchReturn(irql, held, returnedAt);
    }

    HostState& state = State();
    std::lock_guard lock(state.mutex);
    const std::string what = MajorName(major) + " " + Describe(irp);
    // Completion past this location would have raised CurrentLocation above the saved value:
    // delivered at 2, a completed request stands at 3 or higher. The freed flag is tested first so
    // that freed memory is not read.
    if (status != STATUS_PENDING && !record->freed && irp->CurrentLocation <= at) {
        Report("status returned without completing the request", what, returnedAt);
    }
    // A driver's request left pending in a device that is not the driver's is lent out until
    // IoCompleteRequest or IoCancelIrp ends the loan. If completion has already begun, there is
    // nothing left to lend.
    if (status == STATUS_PENDING && senderIsDriver && !driverDispatch && !record->freed &&
        !record->completionBegun) {
        LendToLowerDriver(irp);
    }
    NoteAnswer(*record, at, status, what, returnedAt);
    // The last frame to leave erases the record that FreeRequestMemory had to leave behind.
    if (--record->callFrames == 0 && record->freed) {
        state.irps.erase(irp);
    }
    return status;
}

// Turns away completions by anyone who does not hold the request, each with its own report, and
// hands the rest to Complete. A pending status or a cancel routine still set is reported too, but
// the completion goes on.
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost, std::source_location place)
{
    (void)priorityBoost;
    kernelhost::core::NoteLastPlace(place);
    if (IrpRecord* held = RecordOf(irp); held && !held->freed) {
        if (TouchedWhileBelow(irp, *held, "completed", place)) {
            return;
        }
        // Completion begins: the request is the completing driver's again.
        std::lock_guard lock(State().mutex);
        held->completionBegun = true;
        kernelhost::core::GuardedMemory::Instance().EndLoan(irp);
    }
    IrpRecord* record = RecordOf(irp);
    if (!record || record->freed) {
        const std::string freed = FreedRequest(irp);
        // An empty text means that the address is not a known freed block, so this was no request
        // at all and not one completed twice.
        Report(freed.empty() ? "completion of no request" : "double completion", freed, place);
        return;
    }
    if (record->completing > 0) {
        Report("double completion",
               Describe(irp) + " is being completed (first at " + record->completedAt + ")", place);
        return;
    }
    if (record->origin == IrpOrigin::Driver && record->cameBack) {
        Report("double completion",
               Describe(irp) + " is back with its owner (completed at " + record->completedAt + ")",
               place);
        return;
    }
    // Has to precede the next check, which would refuse a request standing above its top. The
    // exchange clears the mark, so the debt can be paid only once.
    if (std::exchange(record->keptAtTop, false)) {
        // A built request its completion routine kept goes back to the I/O
        // manager, which finishes it for its caller.
        Complete(irp, *record, place);
        return;
    }
    // Either the request is already above its top, or it is a driver's own that has not been sent.
    if (irp->CurrentLocation > irp->StackCount ||
        (record->origin == IrpOrigin::Driver && !record->out)) {
        Report("completion of a request no driver holds", Describe(irp), place);
        return;
    }

    if (irp->IoStatus.Status == STATUS_PENDING) {
        Report("request completed with STATUS_PENDING", Describe(irp), place);
    }
    if (irp->CancelRoutine) {
        Report("request completed with its cancel routine set", Describe(irp), place);
        // Cleared so that a later cancel cannot call it on a request that is already completing.
        irp->CancelRoutine = nullptr;
    }
    PDEVICE_OBJECT completer = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    if (IsDriverDevice(completer)) {
        CheckDriverCompletion(irp, *record, place);
        if (IsSerialisedPower(irp)) {
            CheckPowerRequestLeaves(irp, completer, "completed", Place(place));
        }
    }
    Complete(irp, *record, place);
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota, std::source_location place)
{
    (void)chargeQuota;
    kernelhost::core::NoteLastPlace(place);
    return AllocateRequest(stackSize, IrpOrigin::Driver, Place(place));
}

void IoFreeIrp(PIRP irp, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    IrpRecord* record = RecordOf(irp);
    if (!record || record->freed) {
        const std::string freed = FreedRequest(irp);
        Report(freed.empty() ? "free of no request" : "double free", freed, place);
        return;
    }
    if (record->origin != IrpOrigin::Driver) {
        Report("free of a request the driver did not allocate", Describe(irp), place);
        return;
    }
    // The report does not stop the free; the memory is released all the same.
    if (record->out) {
        Report("request freed while it is out", Describe(irp) + " (sent and not back)", place);
    }
    FreeRequestMemory(irp, *record, Place(place));
}

void IoReuseIrp(PIRP irp, NTSTATUS status, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    IrpRecord* record = RecordOf(irp);
    if (!record || record->freed) {
        Report("request touched after completion", "reused: " + FreedRequest(irp), place);
        return;
    }
    if (record->out) {
        Report("request reused while it is out", Describe(irp), place);
    }
    ResetRequest(irp);
    // Set after the reset, which zeroes the status block. Origin and place of allocation stay in
    // the record, and the owner's location is noted again at the next send.
    irp->IoStatus.Status = status;
    record->out = false;
    record->cameBack = false;
    ResetMarks(*record, irp->StackCount);
}

// Returns TRUE only if a cancel routine was found and called. Without one the request keeps its
// Cancel flag, and whoever holds it has to notice that.
BOOLEAN IoCancelIrp(PIRP irp, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    // Cancelling is how anyone may reach a request below it; what follows
    // is the host's (and the bus's cancel routine's) work on it.
    const kernelhost::core::HostTouch touch;
    kernelhost::core::GuardedMemory::Instance().EndLoan(irp);
    if (RecordOf(irp)) {
        WakeBeforeCancel(irp);
    }
    // Looked up only after the wake knob has run, because completing the wait-wake there can free
    // the request.
    IrpRecord* record = RecordOf(irp);
    if (!record || record->freed) {
        Report("cancel of a freed request", FreedRequest(irp), place);
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The flag is set and the routine taken out under the cancel lock. The exchange leaves null
    // behind, so the routine goes either to this call or to a driver that removes it first, not to
    // both.
    irp->Cancel = TRUE;
    const PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        CheckCancelledWithoutRoutine(irp, *record);
        return FALSE;
    }
    // The routine is entered with the cancel lock held and needs this level to release it.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                                ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                : nullptr;
    std::string where;
    {
        kernelhost::core::RoutineScope scope(reinterpret_cast<void*>(routine));
        routine(device, irp);
        where = scope.Where("cancel routine");
    }
    // The lock is released on the routine's behalf after the report, so that the next user of the
    // cancel lock does not wait for good.
    if (HoldsSpinLock(&State().cancelLock)) {
        Report("cancel routine returned holding the cancel spin lock",
               "it must release it with IoReleaseCancelSpinLock", where);
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

// Builds a request that FinishAtOrigin settles through the caller's status block and event. It is
// only prepared here: the parameters go into the next location, which becomes current when the
// caller sends it. The result is null if the allocation fails.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT device, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock,
                                   std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("IoBuildDeviceIoControlRequest", place);
    PIRP irp = AllocateRequest(device->StackSize, IrpOrigin::Threaded, Place(place));
    if (!irp) {
        return nullptr;
    }
    irp->UserEvent = event;
    irp->UserIosb = ioStatusBlock;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    // The low two bits of a control code give its transfer method.
    if ((ioControlCode & 3) == METHOD_BUFFERED) {
        // One buffer serves both directions, so it takes the larger length: 8 bytes in and 32 out
        // need 32. If both are zero, no buffer is made and SystemBuffer stays null.
        const ULONG length = std::max(inputBufferLength, outputBufferLength);
        if (length) {
            IrpRecord& record = *RecordOf(irp);
            record.systemBuffer = kernelhost::core::GuardedMemory::Instance().Allocate(
                length, {"system buffer", Place(place)}, true);
            if (inputBuffer && inputBufferLength) {
                std::memcpy(record.systemBuffer, inputBuffer, inputBufferLength);
            }
            // Kept in the record for FinishAtOrigin, which copies the result back after a
            // successful completion.
            record.userOutput = outputBuffer;
            record.userOutputLength = outputBufferLength;
            irp->AssociatedIrp.SystemBuffer = record.systemBuffer;
        }
    } else {
        // The caller's own pointers travel with the request, so there is no system buffer and
        // nothing to copy back at the end.
        next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
        irp->UserBuffer = outputBuffer;
    }
    return irp;
}

void IoAcquireCancelSpinLock(PKIRQL irql, std::source_location place)
{
    // The caller's place is passed on, so that a lock report names the caller and not this
    // wrapper.
    KeAcquireSpinLock(&State().cancelLock, irql, place);
}

void IoReleaseCancelSpinLock(KIRQL irql, std::source_location place)
{
    KeReleaseSpinLock(&State().cancelLock, irql, place);
}
