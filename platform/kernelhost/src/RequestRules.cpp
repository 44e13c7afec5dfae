// The rules of a request's travel (see RequestRules.h).
#include "RequestRules.h"

#include <cstdio>

#include "LockRules.h"

namespace kernelhost::detail {

namespace {

// What an unprepared next location holds: no major function has this code.
constexpr UCHAR kUnpreparedMajor = 0xFF;
// How long a request found kept pending with no cancel routine is given
// before it counts (virtual time).
constexpr core::Ticks kSettle = core::kTicksPerMillisecond;

// Stack locations lie in an array straight after the request and are numbered from 1: location 1
// is at irp + 1, location 3 two entries further. A request travels down towards lower numbers.
PIO_STACK_LOCATION LocationAt(PIRP irp, CHAR location)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

std::string RequestText(PIRP irp)
{
    char text[40];
    std::snprintf(text, sizeof text, "request %p", static_cast<void*>(irp));
    return text;
}

std::string PnpMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "IRP_MN_START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "IRP_MN_QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE:
        return "IRP_MN_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "IRP_MN_CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE:
        return "IRP_MN_STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "IRP_MN_QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "IRP_MN_CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return "IRP_MN_QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_CAPABILITIES:
        return "IRP_MN_QUERY_CAPABILITIES";
    case IRP_MN_SURPRISE_REMOVAL:
        return "IRP_MN_SURPRISE_REMOVAL";
    default:
        // A minor without a case still shows its number: 200 reads "IRP_MJ_PNP minor 200".
        return "IRP_MJ_PNP minor " + std::to_string(minor);
    }
}

// STATUS_PENDING and the pending mark must come together or not at all. The two branches are the
// two ways to disagree; an answer that matches its mark passes silently.
void CheckAnswer(const IrpRecord::Answer& answer, bool marked)
{
    if (answer.status == STATUS_PENDING && !marked) {
        Report("STATUS_PENDING returned without marking the request pending", answer.what,
               answer.where);
    } else if (answer.status != STATUS_PENDING && marked) {
        Report("request marked pending, then another status returned",
               answer.what + " returned " + Hex(answer.status), answer.where);
    }
}

// The request sits at a driver location, marked pending, with no routine
// that could cancel it, and no driver routine is working on it. A request
// that went below and came back (its completion routine kept it) is the
// driver's to finish, not one it queued.
bool KeptWithoutCancelRoutine(PIRP irp, const IrpRecord& record)
{
    // Both callers hold the state's mutex here. The range test must stay ahead of the location
    // lookup below, because a request outside 1..StackCount has no current location to read.
    if (record.freed || record.reachedLower || record.completing > 0 || record.callFrames > 0 ||
        irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) {
        return false;
    }
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    return IsDriverDevice(location.DeviceObject) && (location.Control & SL_PENDING_RETURNED) &&
           !irp->CancelRoutine;
}

// The place given is where the request was marked pending, since the cancel or cleanup that
// exposed it happens elsewhere.
void ReportKept(PIRP irp, const IrpRecord& record, const char* found)
{
    Report("request kept pending with no cancel routine",
           MajorName(IoGetCurrentIrpStackLocation(irp)->MajorFunction) + " " + RequestText(irp) +
               ", found when " + found + "; it can never be cancelled",
           record.markedAt);
}

// Another thread may be between taking the cancel routine and completing
// the request: the suspects count once every host thread has had a virtual
// millisecond to go on. A caller that cannot wait (raised level, no host
// thread) checks nothing.
void ReportStillKept(const std::vector<PIRP>& suspects, const char* foundWhen)
{
    HostState& state = State();
    if (suspects.empty() || KeGetCurrentIrql() != PASSIVE_LEVEL ||
        !core::Scheduler::IsParticipant()) {
        return;
    }
    {
        std::unique_lock lock(state.scheduler.Mutex());
        // The condition is never true, so the wait ends only at its deadline, one virtual
        // millisecond from now. The scheduler's mutex is dropped at the end of this block, before
        // the state's mutex is taken.
        state.scheduler.Wait(
            lock, [] { return false; }, state.scheduler.NowLocked() + kSettle);
    }
    std::lock_guard lock(state.mutex);
    for (PIRP irp : suspects) {
        // The pointers may be stale after the wait. Each is looked up by address first and read
        // only if it is still listed, then the whole test runs again, so a request completed or
        // given a cancel routine meanwhile is dropped.
        auto found = state.irps.find(irp);
        if (found != state.irps.end() && KeptWithoutCancelRoutine(irp, found->second)) {
            ReportKept(irp, found->second, foundWhen);
        }
    }
}

} // namespace

void CheckNextLocation(PIRP irp, IrpRecord& record, const std::source_location& place)
{
    // CurrentLocation still names the sender here. For a driver that got the request at location
    // 2, a copy leaves it at 2 and the target is 1; a skip moves it up to 3, so the target is 2,
    // the driver's own location again.
    const CHAR target = static_cast<CHAR>(irp->CurrentLocation - 1);
    PIO_STACK_LOCATION next = LocationAt(irp, target);
    // The code that NoteDelivery stamped is still there, so neither a skip nor a copy happened.
    if (next->MajorFunction == kUnpreparedMajor) {
        Report("request sent on without IoSkipCurrentIrpStackLocation or "
               "IoCopyCurrentIrpStackLocationToNext",
               RequestText(irp) + ": the next stack location was never filled", place);
        // Filling the location lets the lower driver receive a usable request after the report.
        // There is no skipped-to location to compare, so the check below is left out.
        IoCopyCurrentIrpStackLocationToNext(irp);
        return;
    }
    const auto slot = static_cast<std::size_t>(target);
    std::lock_guard lock(State().mutex);
    // A location still marked delivered is being used a second time, which is what a skip does.
    // Its completion routine must then equal the one recorded at delivery; a different one was
    // written over the caller's.
    if (slot < record.delivered.size() && record.delivered[slot] &&
        next->CompletionRoutine != record.deliveredRoutine[slot]) {
        Report(
            "IoSetCompletionRoutine after IoSkipCurrentIrpStackLocation",
            RequestText(irp) +
                ": the skipped-to location is the caller's, whose completion routine it replaced",
            place);
    }
}

void NoteDelivery(PIRP irp, IrpRecord& record, PDEVICE_OBJECT device)
{
    // CurrentLocation must already have moved to the receiver, because this slot is the one marked
    // as delivered.
    const CHAR at = irp->CurrentLocation;
    const auto slot = static_cast<std::size_t>(at);
    {
        std::lock_guard lock(State().mutex);
        if (slot < record.delivered.size()) {
            record.delivered[slot] = true;
            record.deliveredRoutine[slot] = IoGetCurrentIrpStackLocation(irp)->CompletionRoutine;
            // A request can pass the same location more than once. Without this reset, NoteAnswer
            // would judge the new answer by the mark of the previous trip.
            record.completedPast[slot] = false;
            record.finalMark[slot] = false;
        }
        // Once set, this stays set for later deliveries, so the request still counts as having
        // reached a lower device after it comes back up.
        record.reachedLower = record.reachedLower || !IsDriverDevice(device);
        record.completionBegun = false;
    }
    // The receiver must prepare the location below before it sends the
    // request on; until then it holds what no major function is.
    if (at > 1) {
        PIO_STACK_LOCATION below = LocationAt(irp, static_cast<CHAR>(at - 1));
        // Clearing removes what an earlier trip left there, such as an old completion routine.
        // Zero alone would not show an unprepared location, as it is the code of IRP_MJ_CREATE,
        // hence the stamp that follows.
        std::memset(below, 0, sizeof *below);
        below->MajorFunction = kUnpreparedMajor;
    }
}

// A dispatch routine's return and the completion of its location can come in either order, and
// whichever comes second makes the check. If the routine completed the request itself, the mark is
// already known and the answer is judged at once; otherwise it waits in record.answers for
// NoteLocationCompleted.
void NoteAnswer(IrpRecord& record, CHAR location, NTSTATUS status, std::string what,
                std::string where)
{
    const auto slot = static_cast<std::size_t>(location);
    IrpRecord::Answer answer{slot, status, std::move(what), std::move(where)};
    std::lock_guard lock(State().mutex);
    if (slot < record.completedPast.size() && record.completedPast[slot]) {
        CheckAnswer(answer, record.finalMark[slot] != 0);
        return;
    }
    record.answers.push_back(std::move(answer));
}

void NoteLocationCompleted(IrpRecord& record, CHAR location, bool marked)
{
    const auto slot = static_cast<std::size_t>(location);
    // Answers are moved out under the lock and judged after it is released.
    std::vector<IrpRecord::Answer> due;
    {
        std::lock_guard lock(State().mutex);
        if (slot >= record.completedPast.size()) {
            return;
        }
        record.completedPast[slot] = true;
        record.finalMark[slot] = marked;
        // The location is free again, so CheckNextLocation will not take its next use for a skip.
        record.delivered[slot] = false;
        // Only answers for this location leave the list; those of other locations wait for their
        // own completion.
        std::erase_if(record.answers, [&](IrpRecord::Answer& answer) {
            if (answer.slot != slot) {
                return false;
            }
            due.push_back(std::move(answer));
            return true;
        });
    }
    for (const IrpRecord::Answer& answer : due) {
        CheckAnswer(answer, marked);
    }
}

bool TouchedWhileBelow(PIRP irp, const IrpRecord& record, const char* how,
                       const std::source_location& place)
{
    // Declared before the first read of the request, which LendToLowerDriver may have lent out by
    // now.
    const core::HostTouch touch;
    // Calls from the host's own source and calls made during completion are no violation, and a
    // location out of range cannot be looked up.
    if (core::IsHostPlace(place) || record.completing > 0 || irp->CurrentLocation < 1 ||
        irp->CurrentLocation > irp->StackCount) {
        return false;
    }
    if (IsDriverDevice(IoGetCurrentIrpStackLocation(irp)->DeviceObject)) {
        return false;
    }
    // It must also be shown that the driver sent the request on. Either it created the request and
    // has it out, or one of its devices holds a location above the current one. With three
    // locations and the request at 1, locations 2 and 3 are searched.
    bool passedByDriver = record.origin == IrpOrigin::Driver && record.out;
    for (CHAR at = static_cast<CHAR>(irp->CurrentLocation + 1);
         at <= irp->StackCount && !passedByDriver; ++at) {
        passedByDriver = IsDriverDevice(LocationAt(irp, at)->DeviceObject);
    }
    // The request never went through the driver, so there is nothing to hold against it.
    if (!passedByDriver) {
        return false;
    }
    Report("request touched while the lower driver has it pending",
           std::string(how) + ": " + RequestText(irp) +
               " is the lower driver's until a completion routine gets it back",
           place);
    return true;
}

// Call this once the final status is in IoStatus and while the driver's location is still current,
// since both are read here. A request that reached a lower device earlier is exempt from the Plug
// and Play rules but not from the power rule.
void CheckDriverCompletion(PIRP irp, const IrpRecord& record, const std::source_location& place)
{
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    const NTSTATUS status = irp->IoStatus.Status;
    if (location.MajorFunction == IRP_MJ_PNP && !record.reachedLower) {
        // A start is reported whatever its status. Other minors are reported only for success or
        // STATUS_NOT_SUPPORTED, so ending a query with STATUS_UNSUCCESSFUL is accepted.
        if (location.MinorFunction == IRP_MN_START_DEVICE) {
            Report("start request completed without passing it to the bus",
                   "completed with " + Hex(status) + "; the bus must start the device first",
                   place);
        } else if (NT_SUCCESS(status) || status == STATUS_NOT_SUPPORTED) {
            Report("Plug and Play request completed instead of passed down",
                   PnpMinorName(location.MinorFunction) + " completed with " + Hex(status) +
                       "; only a failure may end it above the bus",
                   place);
        }
    }
    // Only a set-power for the system state is held to this; device power and power queries may
    // fail.
    if (location.MajorFunction == IRP_MJ_POWER && location.MinorFunction == IRP_MN_SET_POWER &&
        location.Parameters.Power.Type == SystemPowerState && !NT_SUCCESS(status)) {
        Report("system set-power request failed",
               "completed with " + Hex(status) + "; a system set-power request cannot fail", place);
    }
}

void CheckCancelledWithoutRoutine(PIRP irp, const IrpRecord& record)
{
    bool suspect = false;
    {
        std::lock_guard lock(State().mutex);
        suspect = KeptWithoutCancelRoutine(irp, record);
    }
    // The lock is released by now, which ReportStillKept needs: it waits and then takes the same
    // mutex itself.
    if (suspect) {
        ReportStillKept({irp}, "it was cancelled");
    }
}

void CheckPendingAfterCleanup(PFILE_OBJECT file)
{
    HostState& state = State();
    const core::HostTouch touch;
    std::vector<PIRP> suspects;
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [irp, record] : state.irps) {
            // The first test also proves that the current location is in range, so it must stay
            // ahead of the lookup of the file object.
            if (KeptWithoutCancelRoutine(irp, record) &&
                IoGetCurrentIrpStackLocation(irp)->FileObject == file) {
                suspects.push_back(irp);
            }
        }
    }
    ReportStillKept(suspects, "its handle was cleaned up");
}

// This covers direct access to the request's memory, while TouchedWhileBelow covers calls made on
// it; both use the same title. The detail text is built now and handed over with the loan.
void LendToLowerDriver(PIRP irp)
{
    core::GuardedMemory::Instance().Lend(
        irp, "request touched while the lower driver has it pending",
        RequestText(irp) + ", after IoCallDriver returned STATUS_PENDING and before a "
                           "completion routine got it back");
}

// irql and held are the values from before the call, so a caller that already held locks is not
// blamed on the routine. With one lock held before and two after, only the extra one is released
// and reported.
void CheckDispatchReturn(KIRQL irql, int held, const std::string& where)
{
    if (HeldSpinLocks() > held) {
        Report("dispatch routine returned holding a spin lock", ReleaseSpinLocksBeyond(held),
               where);
    }
    const KIRQL now = KeGetCurrentIrql();
    if (now != irql) {
        Report("dispatch routine returned at another interrupt level",
               "called at IRQL " + std::to_string(irql) + ", returned at IRQL " +
                   std::to_string(now),
               where);
        // Putting the level back lets the caller go on at the level it had.
        SetCurrentIrql(irql);
    }
}

} // namespace kernelhost::detail
