// The power manager: system power changes sent to every started stack,
// power requests a driver asks for (PoRequestPowerIrp), the one-at-a-time
// rule for set and query requests with PoStartNextPowerIrp and PoCallDriver,
// and the bus's answers to power requests, a pending wait-wake among them.
#include <utility>

#include "HostState.h"
#include "RequestRules.h"

using namespace kernelhost::detail;

namespace {

// Set through PoCallDriver, so that IoCallDriver can tell how a power
// request was sent on.
thread_local bool tViaPoCallDriver = false;

// These index activePower and waitingPower of a stack. With separate slots, a device set request
// can go out while a system request is still active on the same stack, so a driver can ask for
// device power in the middle of handling a system change.
constexpr int kSystemQueue = 0;
constexpr int kDeviceSetQueue = 1;

// The queue a power request waits in: system set and query requests share
// one per stack, device set requests have another, the rest none.
int QueueFor(UCHAR minor, POWER_STATE_TYPE type)
{
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) {
        // A negative queue means the request never waits: Enqueue dispatches it at once and
        // ReleaseQueue ignores it.
        return -1;
    }
    if (type == SystemPowerState) {
        return kSystemQueue;
    }
    // A device query therefore goes straight out, while a device set waits for the one before it.
    return minor == IRP_MN_SET_POWER ? kDeviceSetQueue : -1;
}

// Follows the attachments upwards under the state mutex; a device with nothing attached is its own
// top.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT physicalDevice)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    PDEVICE_OBJECT top = physicalDevice;
    while (top->AttachedDevice) {
        top = top->AttachedDevice;
    }
    return top;
}

// Sends a power request from the top of its stack, on a host thread of its
// own at PASSIVE_LEVEL, as the power manager does for power-pageable stacks.
void Dispatch(PIRP irp, PDEVICE_OBJECT physicalDevice)
{
    HostState& state = State();
    state.scheduler.StartThread([irp, physicalDevice] {
        SetCurrentIrql(PASSIVE_LEVEL);
        // The top is looked up when the thread runs, not when the request was queued.
        PoCallDriver(TopOf(physicalDevice), irp);
    });
}

// The request goes out now when its queue is free, else waits its turn.
void Enqueue(PIRP irp, PDEVICE_OBJECT physicalDevice, int queue)
{
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        // The queue and target are kept with the request, because ReleaseQueue is given nothing
        // but the IRP.
        IrpRecord& record = state.irps[irp];
        record.powerQueue = queue;
        record.powerTarget = physicalDevice;
        if (queue >= 0) {
            StackRecord& stack = StackOf(physicalDevice);
            // If A is active when B arrives, B is parked and this call returns without sending it.
            // ReleaseQueue(A) later makes B active and dispatches it.
            if (stack.activePower[queue]) {
                stack.waitingPower[queue].push_back(irp);
                return;
            }
            stack.activePower[queue] = irp;
        }
    }
    Dispatch(irp, physicalDevice);
}

// The request no longer holds its queue: the next one goes out.
void ReleaseQueue(PIRP irp)
{
    PIRP next = nullptr;
    PDEVICE_OBJECT physical = nullptr;
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        auto found = state.irps.find(irp);
        // A request can get here twice, from PoStartNextPowerIrp and again when it finishes. The
        // first call sets powerQueue to -1, so the second returns here and cannot release a slot
        // that now belongs to another request.
        if (found == state.irps.end() || found->second.powerQueue < 0) {
            return;
        }
        const int queue = found->second.powerQueue;
        physical = found->second.powerTarget;
        found->second.powerQueue = -1;
        StackRecord& stack = StackOf(physical);
        if (stack.activePower[queue] != irp) {
            return;
        }
        stack.activePower[queue] = nullptr;
        if (!stack.waitingPower[queue].empty()) {
            next = stack.waitingPower[queue].front();
            stack.waitingPower[queue].pop_front();
            // The successor takes the slot under the same lock that emptied it, so a request
            // enqueued meanwhile cannot overtake those already waiting.
            stack.activePower[queue] = next;
        }
    }
    // Dispatched after the lock is dropped, with the slot already reserved.
    if (next) {
        Dispatch(next, physical);
    }
}

// Allocates a power request for the stack of physicalDevice and sends it
// through the power manager; finished runs when it is back.
PIRP SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE_TYPE type,
                      POWER_STATE powerState, std::function<void(PIRP)> finished,
                      const std::string& place)
{
    PDEVICE_OBJECT top = TopOf(physicalDevice);
    // Sized from the top of the stack, so that each driver on the way down has a stack location.
    PIRP irp = AllocateRequest(top->StackSize, IrpOrigin::Host, place);
    if (!irp) {
        return nullptr;
    }
    // This is the status that comes back if no driver sets another, since the default case of
    // BusPower completes with whatever it finds.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    // A wait-wake carries a system state in a parameter block of its own; type is not used for it.
    if (minor == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = powerState.SystemState;
    } else {
        next->Parameters.Power.Type = type;
        next->Parameters.Power.State = powerState;
        next->Parameters.Power.ShutdownType = PowerActionSleep;
    }
    // The queue is released before the caller's callback runs, so whoever the callback wakes finds
    // the slot already passed on. This also frees the queue when no driver called
    // PoStartNextPowerIrp.
    RecordOf(irp)->onFinished = [finished = std::move(finished)](PIRP done) {
        PowerRequestFinished(done);
        finished(done);
    };
    // Nothing has been sent at this point: the caller must pass the request to Enqueue.
    return irp;
}

// Turns the asynchronous request into a blocking call and returns its final status. Both minor
// codes it is used with, query and set, belong to the system queue, which is why that queue is
// named directly.
NTSTATUS WaitForPower(PDEVICE_OBJECT physicalDevice, UCHAR minor, SYSTEM_POWER_STATE systemState)
{
    HostState& state = State();
    bool done = false;
    NTSTATUS status = STATUS_SUCCESS;
    POWER_STATE powerState;
    powerState.SystemState = systemState;
    // The callback writes to locals of this frame by reference, so the function must not return
    // before done is set.
    PIRP irp = SendPowerRequest(
        physicalDevice, minor, SystemPowerState, powerState,
        [&](PIRP finished) {
            // Setting done under the scheduler's mutex, which the waiter also holds when it tests
            // it, keeps the wakeup from being lost between the test and the sleep.
            std::lock_guard lock(state.scheduler.Mutex());
            status = finished->IoStatus.Status;
            done = true;
            state.scheduler.Changed();
        },
        "the power manager");
    if (!irp) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Enqueue(irp, physicalDevice, kSystemQueue);
    std::unique_lock lock(state.scheduler.Mutex());
    state.scheduler.Wait(
        lock, [&] { return done; }, std::nullopt);
    return status;
}

void CancelWake(PDEVICE_OBJECT device, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held and has to release it, at the
    // saved IRQL, before completing the request.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        StackRecord& stack = StackOf(device);
        // CompleteWake may already have taken the request out, and another wait-wake may have
        // moved in, so only a matching entry is cleared.
        if (stack.pendingWake == irp) {
            stack.pendingWake = nullptr;
        }
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completes a request the bus answers, on the DISPATCH_LEVEL thread.
void CompleteLater(PIRP irp, NTSTATUS status)
{
    // Marked before the timer is set, because the timer is due now and may complete the request
    // before this function returns.
    IoMarkIrpPending(irp);
    AddTimer(State().scheduler.Now(), [irp, status] {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    });
}

} // namespace

namespace kernelhost::detail {

void PowerRequestStarted(PIRP irp, PDEVICE_OBJECT by, const std::source_location& place)
{
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        auto found = state.irps.find(irp);
        if (found == state.irps.end() || found->second.freed) {
            Report("PoStartNextPowerIrp on a request no driver holds", "", place);
            return;
        }
        // CheckPowerRequestLeaves looks for the device in this set when the request leaves that
        // driver.
        found->second.powerStartedBy.insert(by);
    }
    // Only a call on behalf of a driver's device lets the next request out; for other devices the
    // call is merely recorded.
    if (IsDriverDevice(by)) {
        ReleaseQueue(irp);
    }
}

void PowerRequestFinished(PIRP irp)
{
    ReleaseQueue(irp);
}

// Wider than QueueFor: device queries count here although they wait in no queue. Wait-wake
// requests do not count.
bool SerialisedPowerAt(const IO_STACK_LOCATION& location)
{
    return location.MajorFunction == IRP_MJ_POWER && (location.MinorFunction == IRP_MN_SET_POWER ||
                                                      location.MinorFunction == IRP_MN_QUERY_POWER);
}

bool IsSerialisedPower(PIRP irp)
{
    // Past StackCount there is no current stack location to read, so the range test has to come
    // first.
    return irp->CurrentLocation <= irp->StackCount &&
           SerialisedPowerAt(*IoGetCurrentIrpStackLocation(irp));
}

void CheckPowerRequestLeaves(PIRP irp, PDEVICE_OBJECT driverDevice, const std::string& how,
                             const std::string& place)
{
    HostState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.irps.find(irp);
    // The check is per driver: a start recorded for one device does not cover another in the same
    // stack. A request without a record is passed over.
    if (found != state.irps.end() && !found->second.powerStartedBy.count(driverDevice)) {
        Report("power request left the driver without PoStartNextPowerIrp", how, place);
    }
}

bool TakeViaPoCallDriver() noexcept
{
    // Reading clears the flag, so one PoCallDriver vouches for one IoCallDriver and not for calls
    // nested inside it.
    return std::exchange(tViaPoCallDriver, false);
}

// Answers for the bottom of the stack. Set and query requests are completed later from a timer, a
// wait-wake stays pending until a wake or a cancel, and other minor codes are completed on the
// spot.
NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp)
{
    HostState& state = State();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MinorFunction) {
    case IRP_MN_WAIT_WAKE: {
        IoMarkIrpPending(irp);
        {
            // Stored before the cancel routine is set, so that a cancel arriving right after finds
            // the entry and clears it.
            std::lock_guard lock(state.mutex);
            StackOf(device).pendingWake = irp;
        }
        IoSetCancelRoutine(irp, CancelWake);
        // Getting the routine back means that IoCancelIrp did not take it, so this thread must do
        // the cancelling. A null result means that the canceller already has it, and running it
        // here too would complete the request twice.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
            // Cancelled on its way down: the routine expects the cancel
            // lock held, as IoCancelIrp would hold it.
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            // CancelWake releases the lock with the IRQL stored in the request, so it must be
            // saved there first.
            irp->CancelIrql = irql;
            CancelWake(device, irp);
        }
        return STATUS_PENDING;
    }
    case IRP_MN_SET_POWER: {
        NTSTATUS status = STATUS_SUCCESS;
        if (location->Parameters.Power.Type == SystemPowerState) {
            std::lock_guard lock(state.mutex);
            // A held request gets no timer; it stays in the list until HoldSystemSetPower(false)
            // completes it.
            if (state.holdSystemSetPower) {
                IoMarkIrpPending(irp);
                state.heldSystemSetPower.push_back(irp);
                return STATUS_PENDING;
            }
        }
        if (location->Parameters.Power.Type == DevicePowerState) {
            std::lock_guard lock(state.mutex);
            // A failed request leaves busPower at its previous value. An accepted one changes it
            // here, before the completion reaches the drivers.
            if (state.failDeviceSetPower) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                StackOf(device).busPower = location->Parameters.Power.State.DeviceState;
            }
        }
        CompleteLater(irp, status);
        return STATUS_PENDING;
    }
    case IRP_MN_QUERY_POWER:
        CompleteLater(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    default: {
        // Copied first, because the request may be gone once it has been completed.
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

// Returns true only if this call completed the wait-wake. Taking the pointer out under the lock
// means that of two simultaneous wakes just one gets the request.
bool CompleteWake(PDEVICE_OBJECT physicalDevice, NTSTATUS status)
{
    PIRP irp = nullptr;
    {
        HostState& state = State();
        std::lock_guard lock(state.mutex);
        irp = std::exchange(StackOf(physicalDevice).pendingWake, nullptr);
    }
    // A null routine shows that a cancel has claimed the request; CancelWake then completes it,
    // and touching it here would complete it a second time.
    if (!irp || !IoSetCancelRoutine(irp, nullptr)) {
        return false; // none, or its cancel is under way
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

// The wake fires as the cancel begins: complete the wait-wake first.
void WakeBeforeCancel(PIRP irp)
{
    HostState& state = State();
    PDEVICE_OBJECT physical = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (!state.wakeAsCancelled) {
            return;
        }
        for (auto& [device, stack] : state.stacks) {
            if (stack.pendingWake == irp) {
                physical = device;
            }
        }
        if (!physical) {
            return;
        }
        // Used up only when the request being cancelled really is a pending wait-wake; cancelling
        // something else leaves it armed.
        state.wakeAsCancelled = false;
    }
    // Called after the lock is released, since completion runs the drivers' completion routines.
    CompleteWake(physical, STATUS_SUCCESS);
}

} // namespace kernelhost::detail

void PoStartNextPowerIrp(PIRP irp, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    IrpRecord* record = RecordOf(irp);
    if (record && !record->freed && TouchedWhileBelow(irp, *record, "PoStartNextPowerIrp", place)) {
        return;
    }
    // Also turns away a request with no current stack location, which the lines below would
    // otherwise read.
    if (!record || record->freed || irp->CurrentLocation > irp->StackCount) {
        Report("PoStartNextPowerIrp on a request no driver holds", "", place);
        return;
    }
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER) {
        Report("PoStartNextPowerIrp on a request that is no power request", "", place);
        return;
    }
    PowerRequestStarted(irp, IoGetCurrentIrpStackLocation(irp)->DeviceObject, place);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp, std::source_location place)
{
    // Only the one IoCallDriver made here counts: the drivers it reaches
    // send on with PoCallDriver of their own.
    tViaPoCallDriver = true;
    const NTSTATUS status = IoCallDriver(device, irp, place);
    // Cleared again in case IoCallDriver returned without consuming it; a leftover would vouch for
    // a later plain IoCallDriver on this thread.
    tViaPoCallDriver = false;
    return status;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction,
                           POWER_STATE powerState, PREQUEST_POWER_COMPLETE completion,
                           PVOID context, PIRP* irp, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    if (irp) {
        *irp = nullptr;
    }
    if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER &&
        minorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // The type is fixed to device power; for a wait-wake, the system state in powerState is used
    // instead.
    PIRP request = SendPowerRequest(
        physicalDevice, minorFunction, DevicePowerState, powerState,
        [physicalDevice, minorFunction, powerState, completion, context](PIRP done) {
            if (completion) {
                // The callback gets a copy on this stack, so its status pointer is valid only
                // during the call.
                IO_STATUS_BLOCK status = done->IoStatus;
                completion(physicalDevice, minorFunction, powerState, context, &status);
            }
        },
        Place(place));
    if (!request) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Stored before Enqueue, because the request may be completed on another thread before this
    // function returns.
    if (irp) {
        *irp = request;
    }
    Enqueue(request, physicalDevice, QueueFor(minorFunction, DevicePowerState));
    return STATUS_PENDING;
}

namespace kernelhost {

// Asks every started stack first when going to sleep, then sets the new state one stack after
// another, waiting for each. Going to PowerSystemWorking skips the query, so it cannot be refused.
NTSTATUS Host::SetSystemPower(SYSTEM_POWER_STATE state)
{
    return Run([&] {
        std::vector<PDEVICE_OBJECT> started;
        {
            std::lock_guard lock(state_->mutex);
            // The list is copied under the lock and used without it, as the waits below need other
            // threads to take that lock.
            for (const auto& [physical, stack] : state_->stacks) {
                if (stack.started && !stack.removed && physical->AttachedDevice) {
                    started.push_back(physical);
                }
            }
        }
        if (state != PowerSystemWorking) {
            NTSTATUS veto = STATUS_SUCCESS;
            for (PDEVICE_OBJECT physical : started) {
                const NTSTATUS status = WaitForPower(physical, IRP_MN_QUERY_POWER, state);
                // The first refusal is kept as the result, but the remaining stacks are still
                // asked.
                if (!NT_SUCCESS(status) && NT_SUCCESS(veto)) {
                    veto = status;
                }
            }
            {
                std::lock_guard lock(state_->mutex);
                // The armed veto is consumed only if no stack refused. If a driver fails the
                // query, the && stops early and the veto stays armed for the next sleep.
                if (NT_SUCCESS(veto) && std::exchange(state_->vetoNextSleep, false)) {
                    veto = STATUS_UNSUCCESSFUL;
                }
            }
            if (!NT_SUCCESS(veto)) {
                // Stacks that agreed may have prepared to sleep, so all of them are told that the
                // system stays in the working state.
                for (PDEVICE_OBJECT physical : started) {
                    WaitForPower(physical, IRP_MN_SET_POWER, PowerSystemWorking);
                }
                return veto;
            }
        }
        for (PDEVICE_OBJECT physical : started) {
            // The status of a set request is ignored: only the query phase can stop the change.
            WaitForPower(physical, IRP_MN_SET_POWER, state);
        }
        return STATUS_SUCCESS;
    });
}

void Host::VetoNextSleep()
{
    std::lock_guard lock(state_->mutex);
    state_->vetoNextSleep = true;
}

void Host::FailDeviceSetPower(bool fail)
{
    std::lock_guard lock(state_->mutex);
    state_->failDeviceSetPower = fail;
}

void Host::HoldSystemSetPower(bool hold)
{
    std::vector<PIRP> held;
    {
        std::lock_guard lock(state_->mutex);
        state_->holdSystemSetPower = hold;
        // The list is emptied under the lock and completed afterwards, so a request held from then
        // on is not mixed with those being let go.
        if (!hold) {
            held.swap(state_->heldSystemSetPower);
        }
    }
    for (PIRP irp : held) {
        After(0, [irp] {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
    }
}

bool Host::WakePending(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    return StackOf(physicalDevice).pendingWake != nullptr;
}

void Host::Wake(PDEVICE_OBJECT physicalDevice)
{
    // The result is dropped: with no wait-wake pending, the wake has no effect.
    After(0, [physicalDevice] { CompleteWake(physicalDevice, STATUS_SUCCESS); });
}

void Host::WakeAsCancelled()
{
    std::lock_guard lock(state_->mutex);
    state_->wakeAsCancelled = true;
}

DEVICE_POWER_STATE Host::BusPowerState(PDEVICE_OBJECT physicalDevice) const
{
    std::lock_guard lock(state_->mutex);
    // The state from the last device set request the bus accepted; failed ones do not show.
    return StackOf(physicalDevice).busPower;
}

} // namespace kernelhost
