// The host follows a request through a whole device stack: small drivers,
// each breaking one rule of how requests travel, locks are held or Plug and
// Play and power requests leave a driver, fail with a message naming the
// rule and the driver's own line; the correct twin of each passes with
// nothing reported. The documented pending pattern (a completion routine
// that propagates the pending mark, a dispatch routine that returns what
// IoCallDriver gave) is among the twins.
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

#include "HostFixture.h"
#include "usb/TestDevice.h"

namespace {

using hosttest::HostFixture;
using hosttest::Joined;
using hosttest::Mentions;

// A small driver with correct default handlers is changed by gHooks, which swaps handlers, and
// gBroken, which picks the wrong path. TravelRules::Run sets both, lets the device arrive, runs
// the case's scenario, removes the device and returns the violations. gHeld hands a request the
// driver keeps pending to the scenario that cancels it. Three HostFixture tests use the same
// driver directly, while the PassiveRoutines tests call kernel routines at a chosen interrupt
// level without it.
constexpr ULONG kPoke = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Searched for in the violation texts, so it must match this file's name.
constexpr char kHere[] = "HostTravelRulesTests.cpp";
constexpr ULONG kTag = kernelhost::PoolTag("Trav");

// The correct twins take first before second wherever they hold both locks; TakeInBothOrders
// reverses that when broken.
struct Extension {
    PDEVICE_OBJECT lower;
    KSPIN_LOCK first;
    KSPIN_LOCK second;
    IO_REMOVE_LOCK removeLock;
};

// What the case's driver does differently from the correct default; each
// routine breaks its rule when gBroken is set.
struct Hooks {
    // Poke calls it without a null check, so a case whose scenario sends the poke must set it.
    PDRIVER_DISPATCH poke = nullptr;
    // Null selects DefaultPnp's own handling. A hook may clear this for a moment to reach that
    // handling.
    PDRIVER_DISPATCH pnp = nullptr;
    // Null selects DefaultPower's own handling, and a hook may clear it in the same way.
    PDRIVER_DISPATCH power = nullptr;
    PDRIVER_DISPATCH cleanup = nullptr;
    // The removal waits for the remove lock's references.
    bool waitRemoveLock = false;
};

// Set by the test before the device arrives; DriverEntry leaves it and gBroken as they are.
Hooks gHooks;
bool gBroken = false;
// A request the driver keeps pending, for the test to cancel.
PIRP gHeld = nullptr;

Extension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<Extension*>(device->DeviceExtension);
}

// Hands back the parameter rather than reading the request, which may be gone after
// IoCompleteRequest.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The skip gives this driver's stack location to the lower driver, so no completion routine can be
// set. The lower status goes back unchanged, and with it a STATUS_PENDING that the lower driver
// has marked in that same location.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

// --- The correct default driver. ---

NTSTATUS DefaultPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // The hook sees all minor functions, removal included, so it must come back to the default for
    // those it does not handle itself.
    if (gHooks.pnp) {
        return gHooks.pnp(device, irp);
    }
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE) {
        return PassDown(device, irp);
    }
    Extension* extension = ExtensionOf(device);
    if (gHooks.waitRemoveLock) {
        // IoReleaseRemoveLockAndWait gives up a reference of the caller's own, so one is taken
        // first. The wait then ends when the other references have been released.
        IoAcquireRemoveLock(&extension->removeLock, nullptr);
        IoReleaseRemoveLockAndWait(&extension->removeLock, nullptr);
    }
    // Set before the request goes down, as it no longer belongs to this driver afterwards.
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = PassDown(device, irp);
    // Detach and deletion follow the call, because PassDown reads the lower device from the
    // extension that the deletion frees.
    IoDetachDevice(extension->lower);
    IoDeleteDevice(device);
    return status;
}

NTSTATUS DefaultPower(PDEVICE_OBJECT device, PIRP irp)
{
    if (gHooks.power) {
        return gHooks.power(device, irp);
    }
    // Called before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->lower, irp);
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DefaultCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    return gHooks.cleanup ? gHooks.cleanup(device, irp) : Succeed(device, irp);
}

// Looks the hook up on each call, so DriverEntry can fill the same dispatch table for all cases.
NTSTATUS Poke(PDEVICE_OBJECT device, PIRP irp)
{
    return gHooks.poke(device, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical)
{
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* extension = ExtensionOf(device);
    extension->lower = IoAttachDeviceToDeviceStack(device, physical);
    KeInitializeSpinLock(&extension->first);
    KeInitializeSpinLock(&extension->second);
    // Sets one minute as the longest expected hold and no high-water mark.
    IoInitializeRemoveLock(&extension->removeLock, 0, 1, 0);
    // Cleared last, when the locks and the lower device are in place, because requests may arrive
    // from here on.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Has nothing to free, since DefaultPnp deletes the device at its removal, but a driver without an
// unload routine cannot be unloaded.
void Unload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Drops a pointer that an earlier test may have left to a request that no longer exists.
    gHeld = nullptr;
    driver->MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DefaultCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Poke;
    driver->MajorFunction[IRP_MJ_PNP] = DefaultPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DefaultPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

// --- Completion and cancel routines. ---

NTSTATUS PropagatePending(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    // PendingReturned says that the lower driver marked its location. The dispatch routine returns
    // the lower STATUS_PENDING, so the mark has to be repeated in this driver's location to agree
    // with it.
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return STATUS_SUCCESS;
}

// Leaves the mark out, so a STATUS_PENDING returned by dispatch has no mark in this driver's
// location.
NTSTATUS ForgetPending(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_SUCCESS;
}

// Starts the next power request in both twins, so that the missing pending mark is the one
// difference between them.
NTSTATUS PowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    PoStartNextPowerIrp(irp);
    return gBroken ? ForgetPending(device, irp, context) : PropagatePending(device, irp, context);
}

// A cancel routine is entered with the cancel spin lock held and has to release it, at the level
// saved in CancelIrql, before it completes the request. The broken twin completes and returns with
// the lock still held.
void CancelHeld(PDEVICE_OBJECT, PIRP irp)
{
    if (!gBroken) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
    }
    // Cleared before the completion, so that EndHeld does not finish the request a second time.
    gHeld = nullptr;
    CompleteWith(irp, STATUS_CANCELLED);
}

// Behaves correctly in both twins; HoldWithoutCancelRoutine breaks its rule by not setting it.
void CancelAndRelease(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gHeld = nullptr;
    CompleteWith(irp, STATUS_CANCELLED);
}

// Points the copied next location at a bus request that stays pending a while.
void AimAtBusReset(PIRP irp)
{
    // Call this after IoCopyCurrentIrpStackLocationToNext, which would otherwise overwrite these
    // fields with the poke's own function and control code.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
}

// --- The pokes and hooks: each breaks its rule when gBroken is set. ---

NTSTATUS PassDownWithCompletion(PDEVICE_OBJECT device, PIRP irp)
{
    // Copied rather than skipped, because a completion routine needs a next location separate from
    // this driver's own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    AimAtBusReset(irp);
    // Both twins return the lower driver's status. With ForgetPending, a STATUS_PENDING goes up
    // without the mark that belongs to it.
    IoSetCompletionRoutine(irp, gBroken ? ForgetPending : PropagatePending, nullptr, TRUE, TRUE,
                           TRUE);
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

NTSTATUS PowerWithCompletion(PDEVICE_OBJECT device, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) {
        // DefaultPower would call this hook again without end, so the hook is taken out for the
        // call and put back afterwards.
        gHooks.power = nullptr;
        const NTSTATUS status = DefaultPower(device, irp);
        gHooks.power = PowerWithCompletion;
        return status;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    // PowerDone calls PoStartNextPowerIrp on completion, so it is not called here before the
    // request goes down.
    IoSetCompletionRoutine(irp, PowerDone, nullptr, TRUE, TRUE, TRUE);
    return PoCallDriver(ExtensionOf(device)->lower, irp);
}

// The broken twin sets a completion routine in the next location but never fills in the rest, so
// the lower driver gets no valid parameters.
NTSTATUS SendUnprepared(PDEVICE_OBJECT device, PIRP irp)
{
    if (!gBroken) {
        IoCopyCurrentIrpStackLocationToNext(irp);
    }
    IoSetCompletionRoutine(irp, PropagatePending, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

// After a skip, the next location is the driver's own current one. A completion routine set there
// would replace the one that the layer above stored for itself.
NTSTATUS SkipThenSetCompletion(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    if (gBroken) {
        IoSetCompletionRoutine(irp, PropagatePending, nullptr, TRUE, TRUE, TRUE);
    }
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

// The correct twin marks the request while it still owns it and then returns STATUS_PENDING
// whatever the lower driver answers. The broken one waits for the answer and marks a request that
// is by then the lower driver's.
NTSTATUS MarkAfterPassingDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    AimAtBusReset(irp);
    if (!gBroken) {
        IoMarkIrpPending(irp);
    }
    const NTSTATUS status = IoCallDriver(ExtensionOf(device)->lower, irp);
    if (gBroken && status == STATUS_PENDING) {
        IoMarkIrpPending(irp);
    }
    return gBroken ? status : STATUS_PENDING;
}

NTSTATUS ReadAfterPassingDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    AimAtBusReset(irp);
    IoSetCompletionRoutine(irp, PropagatePending, nullptr, TRUE, TRUE, TRUE);
    const NTSTATUS status = IoCallDriver(ExtensionOf(device)->lower, irp);
    // The check on STATUS_PENDING limits the bad read to a request that was still out when
    // IoCallDriver returned; Run's bus latency makes that the case.
    if (gBroken && status == STATUS_PENDING) {
        // What the lower driver may be writing at this moment.
        const volatile ULONG_PTR information = irp->IoStatus.Information;
        (void)information;
    }
    // The local copy of the status may be used at any time, unlike the request's own fields.
    return status;
}

// Both twins complete the request under the lock, so the missing release is all that tells them
// apart.
NTSTATUS ReturnHoldingSpinLock(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&extension->first, &irql);
    CompleteWith(irp, STATUS_SUCCESS);
    if (!gBroken) {
        KeReleaseSpinLock(&extension->first, irql);
    }
    return STATUS_SUCCESS;
}

// Raises the level without any lock, so this breaks the rule on levels and not the one on spin
// locks.
NTSTATUS ReturnAtDispatchLevel(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    CompleteWith(irp, STATUS_SUCCESS);
    if (!gBroken) {
        KeLowerIrql(irql);
    }
    return STATUS_SUCCESS;
}

// Spin locks are not recursive: on a real kernel, taking first again would spin forever. The
// correct twin nests second inside it.
NTSTATUS AcquireTwice(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&extension->first, &irql);
    PKSPIN_LOCK inner = gBroken ? &extension->first : &extension->second;
    // The outer acquire has already raised to DISPATCH_LEVEL, so the variants that leave the level
    // alone are used for the inner lock.
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(&extension->first, irql);
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Releases in reverse, so the level drops back to irql only when both locks are free.
void TakeInOrder(PKSPIN_LOCK outer, PKSPIN_LOCK inner)
{
    KIRQL irql;
    KeAcquireSpinLock(outer, &irql);
    KeAcquireSpinLockAtDpcLevel(inner);
    KeReleaseSpinLockFromDpcLevel(inner);
    KeReleaseSpinLock(outer, irql);
}

// The broken twin takes first then second, and afterwards second then first. Two threads doing
// this at the same time could each hold the lock the other wants; here one thread takes both
// orders in turn, so the test itself cannot deadlock.
NTSTATUS TakeInBothOrders(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    TakeInOrder(&extension->first, &extension->second);
    if (gBroken) {
        TakeInOrder(&extension->second, &extension->first);
    } else {
        TakeInOrder(&extension->first, &extension->second);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Keeps the request pending; the broken twin with no cancel routine.
NTSTATUS HoldWithoutCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    // Marked before the cancel routine is set, because a cancel may complete the request as soon
    // as that routine is in place.
    IoMarkIrpPending(irp);
    if (!gBroken) {
        IoSetCancelRoutine(irp, CancelAndRelease);
    }
    gHeld = irp;
    return STATUS_PENDING;
}

// Holds the request the same way in both twins; the difference lies in CancelHeld.
NTSTATUS HoldForCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelHeld);
    gHeld = irp;
    return STATUS_PENDING;
}

// The request serves as the tag of the reference, and acquire and release must use the same tag.
// The broken twin's reference outlives the poke and is still there when the device is removed.
NTSTATUS KeepRemoveLock(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!gBroken) {
        IoReleaseRemoveLock(&extension->removeLock, irp);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// The correct twin pairs the release with an acquire on the same tag; the broken one releases a
// reference that nobody took.
NTSTATUS ReleaseUnacquired(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    if (!gBroken) {
        IoAcquireRemoveLock(&extension->removeLock, irp);
    }
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Prepares the request exactly as DefaultPower does, so the choice of call is the one difference.
NTSTATUS PowerThroughIoCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return gBroken ? IoCallDriver(ExtensionOf(device)->lower, irp)
                   : PoCallDriver(ExtensionOf(device)->lower, irp);
}

NTSTATUS FailSystemSetPower(PDEVICE_OBJECT device, PIRP irp)
{
    const IO_STACK_LOCATION& location = *IoGetCurrentIrpStackLocation(irp);
    // Narrowed to set requests for the system state; queries and device power requests go the
    // default way in both twins.
    if (gBroken && location.MinorFunction == IRP_MN_SET_POWER &&
        location.Parameters.Power.Type == SystemPowerState) {
        // Called on the failing path as well, so that the failure is the one rule broken.
        PoStartNextPowerIrp(irp);
        return CompleteWith(irp, STATUS_UNSUCCESSFUL);
    }
    // Without clearing the hook, DefaultPower would come straight back here.
    gHooks.power = nullptr;
    const NTSTATUS status = DefaultPower(device, irp);
    gHooks.power = FailSystemSetPower;
    return status;
}

// Completes one minor function at the driver; every other one goes the default way.
template <UCHAR kMinor> NTSTATUS CompleteMinorAtDriver(PDEVICE_OBJECT device, PIRP irp)
{
    // In the broken twin, a start request is completed here as successful and never reaches the
    // lower device. A relations query is completed with the status it arrived with. Other minor
    // functions, removal among them, still go through DefaultPnp, so the device is detached and
    // deleted as usual.
    if (gBroken && IoGetCurrentIrpStackLocation(irp)->MinorFunction == kMinor) {
        if (kMinor == IRP_MN_START_DEVICE) {
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        // Copied first, since the request may not be read after its completion.
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // Taken out for the call, because DefaultPnp would otherwise call this hook again.
    gHooks.pnp = nullptr;
    const NTSTATUS status = DefaultPnp(device, irp);
    gHooks.pnp = CompleteMinorAtDriver<kMinor>;
    return status;
}

NTSTATUS ReleaseInOrderTaken(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    KIRQL outer;
    KIRQL inner;
    KeAcquireSpinLock(&extension->first, &outer);
    // For a poke sent at PASSIVE_LEVEL (0), outer holds 0 and inner holds DISPATCH_LEVEL (2).
    // Releasing second and then first goes 2, 0; the other order goes to 0 while second is still
    // held, then back up to 2.
    KeAcquireSpinLock(&extension->second, &inner);
    if (gBroken) {
        // Drops to the caller's level with the second lock still held; the
        // second release raises it again, and a lowering tidies up.
        KeReleaseSpinLock(&extension->first, outer);
        KeReleaseSpinLock(&extension->second, inner);
        KeLowerIrql(outer);
    } else {
        KeReleaseSpinLock(&extension->second, inner);
        KeReleaseSpinLock(&extension->first, outer);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Signals the waiting driver and stops the completion, so the request stays allocated until
// someone completes it again.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Resets the port with a request built for the I/O manager to finish. Its
// completion routine keeps it; the correct twin hands it back with
// IoCompleteRequest, the broken one forgets it.
NTSTATUS KeepBuiltRequest(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT lower = ExtensionOf(device)->lower;
    // Two stages are waited for: kept is set by the completion routine, finished by the I/O
    // manager once the request is completed for good.
    KEVENT kept;
    KEVENT finished;
    KeInitializeEvent(&kept, NotificationEvent, FALSE);
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    // TRUE asks for an internal device control, the kind of request the port reset has to be sent
    // as.
    PIRP built = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, lower, nullptr, 0,
                                               nullptr, 0, TRUE, &finished, &status);
    IoSetCompletionRoutine(built, SignalAndKeep, &kept, TRUE, TRUE, TRUE);
    IoCallDriver(lower, built);
    // A virtual minute at most: a host that refused the completion ends the
    // test with its report, not a hang.
    LARGE_INTEGER minute;
    minute.QuadPart = -kernelhost::Seconds(60);
    KeWaitForSingleObject(&kept, Executive, KernelMode, FALSE, &minute);
    if (!gBroken) {
        // Resumes the completion that SignalAndKeep stopped. The I/O manager then fills in status,
        // signals finished and frees the request, so it must not be freed here.
        IoCompleteRequest(built, IO_NO_INCREMENT);
        // The event and the status block are on this stack frame, so the routine must not return
        // before the I/O manager is done with them.
        EXPECT_EQ(KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, &minute),
                  STATUS_SUCCESS);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Gets the URB as its context and frees it with the request. The status returned keeps the I/O
// manager from going on with memory that has just been freed.
NTSTATUS FreeOwnTransfer(PDEVICE_OBJECT, PIRP irp, PVOID urb)
{
    ExFreePool(urb);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a vendor request of its own and does not wait for it: the
// completion routine frees the request and its URB.
NTSTATUS FireAndForget(PDEVICE_OBJECT device, PIRP irp)
{
    PDEVICE_OBJECT lower = ExtensionOf(device)->lower;
    PIRP own = IoAllocateIrp(lower->StackSize, FALSE);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    std::memset(urb, 0, sizeof(URB));
    auto& request = urb->UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof request;
    request.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    request.Request = 0x42;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(own, FreeOwnTransfer, urb, TRUE, TRUE, TRUE);
    // The completion routine may already have freed own and urb when this returns, so neither is
    // used below.
    IoCallDriver(lower, own);
    // Completes the poke at once, whether or not the driver's own transfer has ended.
    return CompleteWith(irp, STATUS_SUCCESS);
}

// --- What the test does with the driver. ---

class TravelRules;
using Scenario = void (*)(TravelRules& test, PDEVICE_OBJECT physical);

struct Case {
    const char* name;
    // Looked for in the violation texts together with kHere.
    const char* rule;
    Hooks hooks;
    // Runs between the device's arrival and its orderly removal.
    Scenario scenario;
};

// Named in failure messages by its case name.
void PrintTo(const Case& rule, std::ostream* out)
{
    *out << rule.name;
}

class TravelRules : public HostFixture, public ::testing::WithParamInterface<Case> {
public:
    // The driver arrives with the device, the scenario runs, the device
    // leaves in order and the driver unloads.
    std::vector<std::string> Run(bool broken)
    {
        // Hooks and flag come before Arrive, because the start request already passes through
        // them.
        gHooks = GetParam().hooks;
        gBroken = broken;
        host.SetDriverEntry(DriverEntry);
        // The bus holds what it is sent for a virtual moment, so a touch right
        // after passing a request down meets it pending however threads run.
        host.SetBusLatency(kernelhost::Milliseconds(1));
        zelmsim::usb::TestDevice& usb = NewDevice();
        const kernelhost::Arrival arrival = host.Arrive(usb);
        EXPECT_EQ(arrival.status, STATUS_SUCCESS);
        // Runs with the device started; whatever request it leaves pending, it must end itself
        // before the removal.
        GetParam().scenario(*this, arrival.physical);
        EXPECT_EQ(host.RemoveOrderly(arrival.physical), STATUS_SUCCESS);
        EXPECT_EQ(host.Driver(), nullptr) << "the last removal unloads the driver";
        // Taken after the unload, so that rules checked at that point, such as a remove lock still
        // held, are included.
        return Violations();
    }

    // A file ties the poke to an open handle, so that closing the handle concerns it; null sends
    // it without one.
    kernelhost::Request PokeRequest(PFILE_OBJECT file = nullptr) const
    {
        kernelhost::Request poke;
        poke.ioControlCode = kPoke;
        poke.file = file;
        return poke;
    }

    // The scenarios are free functions and cannot reach the fixture's protected host.
    kernelhost::Host& Host() { return host; }
};

// The poke's own status is ignored, as the cases are judged by the violations.
void PokeOnce(TravelRules& test, PDEVICE_OBJECT physical)
{
    test.Host().Send(test.Host().DeviceAbove(physical), test.PokeRequest());
}

// The sleep is expected to succeed in the broken twins too, even where the driver fails its
// set-power request. The result of the wake is left unchecked.
void SleepAndWake(TravelRules& test, PDEVICE_OBJECT)
{
    EXPECT_EQ(test.Host().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    test.Host().SetSystemPower(PowerSystemWorking);
}

void AskRelations(TravelRules& test, PDEVICE_OBJECT physical)
{
    test.Host().SendPnp(physical, IRP_MN_QUERY_DEVICE_RELATIONS);
}

// For the start request: the arrival itself sends it, so no further step is needed.
void NothingMore(TravelRules&, PDEVICE_OBJECT) {}

// Ends a request the broken twin left pending, as its driver should have.
void EndHeld(TravelRules& test)
{
    // Null when a cancel routine has already completed the request; then there is nothing to do.
    if (gHeld) {
        test.Host().Run([] {
            // Removed before the completion, so a late cancel cannot find a routine on a request
            // that is already finished.
            IoSetCancelRoutine(gHeld, nullptr);
            CompleteWith(gHeld, STATUS_CANCELLED);
            gHeld = nullptr;
        });
    }
}

void PokeThenCancel(TravelRules& test, PDEVICE_OBJECT physical)
{
    bool finished = false;
    // Submit does not wait for the end of the request, which leaves it pending for the cancel
    // below.
    test.Host().Submit(test.Host().DeviceAbove(physical), test.PokeRequest(),
                       [&finished](const kernelhost::RequestResult&) { finished = true; });
    // Stops here if the driver kept nothing, since the cancel would otherwise be given a null
    // request.
    ASSERT_NE(gHeld, nullptr);
    // With a cancel routine set, this completes the request and clears gHeld. Without one, it just
    // marks the request as cancelled and EndHeld has to complete it.
    test.Host().Run([] { IoCancelIrp(gHeld); });
    EndHeld(test);
    // The callback refers to this local, so the request must have ended before the scenario
    // returns.
    EXPECT_TRUE(finished);
}

void PokeOnHandleThenClose(TravelRules& test, PDEVICE_OBJECT physical)
{
    const kernelhost::OpenFile opened = test.Host().Open(physical, L"\\handle");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    bool finished = false;
    test.Host().Submit(test.Host().DeviceAbove(physical), test.PokeRequest(opened.file),
                       [&finished](const kernelhost::RequestResult&) { finished = true; });
    ASSERT_NE(gHeld, nullptr);
    test.Host().Close(opened.file);
    // If closing the handle did not end the request, it is cancelled here; EndHeld then covers the
    // twin with no cancel routine.
    if (gHeld) {
        test.Host().Run([] { IoCancelIrp(gHeld); });
    }
    EndHeld(test);
    EXPECT_TRUE(finished);
}

TEST_P(TravelRules, FailsNamingTheRuleAndTheDriversLine)
{
    const auto violations = Run(true);
    // Rule text and file name have to occur in the same violation, so a report of the right rule
    // at another place does not count.
    EXPECT_TRUE(Mentions(violations, GetParam().rule, kHere))
        << "expected \"" << GetParam().rule << "\" at a line of " << kHere << ", got:\n"
        << Joined(violations);
    // The place is the driver's, never the host's own code.
    for (const char* hostFile : {"IoManager.cpp", "PowerManager.cpp", "PnpManager.cpp",
                                 "UsbBusDevice.cpp", "RemoveLock.cpp", "Host.cpp:"}) {
        EXPECT_FALSE(Mentions(violations, GetParam().rule, hostFile)) << Joined(violations);
    }
}

TEST_P(TravelRules, CorrectTwinPasses)
{
    const auto violations = Run(false);
    EXPECT_TRUE(violations.empty()) << Joined(violations);
}

// Some cases share a hook and differ in the rest. KeepRemoveLock without waitRemoveLock leaves its
// reference to be found at unload; with waitRemoveLock the removal waits for it and reports it
// there.
INSTANTIATE_TEST_SUITE_P(
    Rules, TravelRules,
    ::testing::Values(
        Case{"PendingNotPropagated",
             "STATUS_PENDING returned without marking the request pending",
             {.poke = PassDownWithCompletion},
             PokeOnce},
        Case{"PowerPendingNotPropagated",
             "STATUS_PENDING returned without marking the request pending",
             {.power = PowerWithCompletion},
             SleepAndWake},
        Case{"SentWithoutPreparingTheNextLocation",
             "without IoSkipCurrentIrpStackLocation or IoCopyCurrentIrpStackLocationToNext",
             {.poke = SendUnprepared},
             PokeOnce},
        Case{"CompletionRoutineAfterSkip",
             "IoSetCompletionRoutine after IoSkipCurrentIrpStackLocation",
             {.poke = SkipThenSetCompletion},
             PokeOnce},
        Case{"MarkedAfterPassingDown",
             "request touched while the lower driver has it pending",
             {.poke = MarkAfterPassingDown},
             PokeOnce},
        Case{"ReadAfterPassingDown",
             "request touched while the lower driver has it pending",
             {.poke = ReadAfterPassingDown},
             PokeOnce},
        Case{"DispatchReturnsHoldingSpinLock",
             "dispatch routine returned holding a spin lock",
             {.poke = ReturnHoldingSpinLock},
             PokeOnce},
        Case{"DispatchReturnsAtDispatchLevel",
             "dispatch routine returned at another interrupt level",
             {.poke = ReturnAtDispatchLevel},
             PokeOnce},
        Case{"SpinLockAcquiredTwice",
             "spin lock acquired twice on one thread",
             {.poke = AcquireTwice},
             PokeOnce},
        Case{"SpinLocksInBothOrders",
             "spin locks taken in both orders",
             {.poke = TakeInBothOrders},
             PokeOnce},
        Case{"SpinLocksReleasedInTheOrderTaken",
             "interrupt level lowered below DISPATCH_LEVEL while a spin lock is held",
             {.poke = ReleaseInOrderTaken},
             PokeOnce},
        Case{"BuiltRequestKeptByItsCompletionRoutine",
             "request left",
             {.poke = KeepBuiltRequest},
             PokeOnce},
        Case{"CancelRoutineKeepsCancelLock",
             "cancel routine returned holding the cancel spin lock",
             {.poke = HoldForCancel},
             PokeThenCancel},
        Case{"PendingWithoutCancelRoutineCancelled",
             "request kept pending with no cancel routine",
             {.poke = HoldWithoutCancelRoutine},
             PokeThenCancel},
        Case{"PendingWithoutCancelRoutineAtCleanup",
             "request kept pending with no cancel routine",
             {.poke = HoldWithoutCancelRoutine},
             PokeOnHandleThenClose},
        Case{"RemoveLockHeldAtUnload",
             "remove lock reference still held",
             {.poke = KeepRemoveLock},
             PokeOnce},
        Case{"RemoveLockNeverReleased",
             "remove lock reference never released",
             {.poke = KeepRemoveLock, .waitRemoveLock = true},
             PokeOnce},
        Case{"RemoveLockReleasedWithoutAcquire",
             "remove lock released without an acquire",
             {.poke = ReleaseUnacquired},
             PokeOnce},
        Case{"PowerSentOnByIoCallDriver",
             "power request sent on other than by PoCallDriver",
             {.power = PowerThroughIoCallDriver},
             SleepAndWake},
        Case{"SystemSetPowerFailed",
             "system set-power request failed",
             {.power = FailSystemSetPower},
             SleepAndWake},
        Case{"StartCompletedAboveTheBus",
             "start request completed without passing it to the bus",
             {.pnp = CompleteMinorAtDriver<IRP_MN_START_DEVICE>},
             NothingMore},
        Case{"UnhandledPnpCompleted",
             "Plug and Play request completed instead of passed down",
             {.pnp = CompleteMinorAtDriver<IRP_MN_QUERY_DEVICE_RELATIONS>},
             AskRelations}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A remove lock never released: the final wait reports it once, with the
// acquire's line, and gives up within bounded virtual time.
TEST_F(HostFixture, RemoveLockNeverReleasedIsReportedOnceAndEnds)
{
    gHooks = {.poke = KeepRemoveLock, .waitRemoveLock = true};
    gBroken = true;
    host.SetDriverEntry(DriverEntry);
    const kernelhost::Arrival arrival = host.Arrive(NewDevice());
    kernelhost::Request poke;
    poke.ioControlCode = kPoke;
    host.Send(arrival.function, poke);
    // Read after the poke, so the difference below covers the removal alone.
    const kernelhost::Ticks before = host.Now();
    host.RemoveOrderly(arrival.physical);
    // Bounds the whole removal, and with it the wait for the remove lock, to 61 seconds of the
    // host's clock.
    EXPECT_LE(host.Now() - before, kernelhost::Seconds(61));
    const auto violations = Violations();
    // Exactly one: the wait that gave up and the later unload must not both report the same
    // reference.
    ASSERT_EQ(violations.size(), 1u) << Joined(violations);
    EXPECT_TRUE(Mentions(violations, "remove lock reference never released", kHere))
        << Joined(violations);
}

// Stores the final status through the context, which is a local of the test, so the wait-wake has
// to end before the test returns.
void NoteWake(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    *static_cast<NTSTATUS*>(context) = status->Status;
}

// The I/O manager's cancel from above reaches the requests sent on a handle
// and nothing else: not the wait-wake the driver passed to the bus, which the
// host's search for the handle's requests must not touch either.
TEST_F(HostFixture, CancelOnAHandleLeavesAWaitWakeAtTheBusAlone)
{
    // No poke is set, so this test must not send one: Poke would call a null routine.
    gHooks = {};
    gBroken = false;
    host.SetDriverEntry(DriverEntry);
    const kernelhost::Arrival arrival = host.Arrive(NewDevice());
    ASSERT_EQ(arrival.status, STATUS_SUCCESS);
    // Holds STATUS_PENDING until NoteWake writes the final status.
    NTSTATUS woke = STATUS_PENDING;
    PIRP wake = nullptr;
    host.Run([&] {
        POWER_STATE state;
        state.SystemState = PowerSystemSleeping3;
        EXPECT_EQ(PoRequestPowerIrp(arrival.physical, IRP_MN_WAIT_WAKE, state, NoteWake, &woke,
                                    &wake),
                  STATUS_PENDING);
    });
    // The power manager sends it from a thread of its own.
    host.Run([&] {
        // Waits until the bus really holds the wait-wake; otherwise the checks below could pass
        // merely because it had not arrived.
        while (!host.WakePending(arrival.physical)) {
            std::this_thread::yield();
        }
    });
    const kernelhost::OpenFile opened = host.Open(arrival.physical, L"\\handle");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    // Nothing was sent on the handle, so there is nothing to cancel.
    EXPECT_EQ(host.CancelRequests(opened.file), 0u);
    // A null file must not be taken to match requests that belong to no file, as the wait-wake
    // does.
    EXPECT_EQ(host.CancelRequests(nullptr), 0u);
    EXPECT_TRUE(host.WakePending(arrival.physical));
    EXPECT_EQ(host.Close(opened.file), STATUS_SUCCESS);
    // Ends the wait-wake before the removal, while woke is still in scope.
    host.Run([&] { IoCancelIrp(wake); });
    EXPECT_EQ(woke, STATUS_CANCELLED);
    EXPECT_EQ(host.RemoveOrderly(arrival.physical), STATUS_SUCCESS);
}

// A transfer the driver sends and does not wait for: the device answers at
// once and the completion routine frees it, though no host thread waits.
TEST_F(HostFixture, BusAnswersATransferNobodyWaitsFor)
{
    gHooks = {.poke = FireAndForget};
    gBroken = false;
    host.SetDriverEntry(DriverEntry);
    zelmsim::usb::TestDevice& usb = NewDevice();
    // Answers FireAndForget's request 0x42 at once with an empty successful reply.
    usb.controlRules.push_back(
        {0x40, 0x42, {}, {}, {zelmsim::usb::ControlReply::Kind::Data, {}, 0}});
    const kernelhost::Arrival arrival = host.Arrive(usb);
    ASSERT_EQ(arrival.status, STATUS_SUCCESS);
    const kernelhost::OpenFile opened = host.Open(arrival.physical, L"\\handle");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    kernelhost::Request poke;
    poke.ioControlCode = kPoke;
    poke.file = opened.file;
    EXPECT_EQ(host.Send(arrival.function, poke).status, STATUS_SUCCESS);
    // Moves the host's clock on so that the bus can answer, as no thread is waiting on the
    // transfer.
    host.Advance(kernelhost::Seconds(2));
    // FireAndForget's URB is the one block allocated under this tag, and FreeOwnTransfer frees it,
    // so a count of 0 shows that the routine ran.
    EXPECT_EQ(host.Pool(kTag).liveBlocks, 0u) << "the completion routine ran";
    EXPECT_EQ(host.Close(opened.file), STATUS_SUCCESS);
    EXPECT_EQ(host.RemoveOrderly(arrival.physical), STATUS_SUCCESS);
}

// Routines that run at PASSIVE_LEVEL only, each called once at
// DISPATCH_LEVEL (broken) and once at PASSIVE_LEVEL; the host checks the
// level at its entry to every such routine.
struct PassiveCall {
    // Must be the routine's exact name, since it is searched for in the violation and also names
    // the test.
    const char* routine;
    // Entered at the level under test, and has to return at that same level.
    void (*call)(PDEVICE_OBJECT physical);
};

void PrintTo(const PassiveCall& call, std::ostream* out)
{
    *out << call.routine;
}

// Ignores the outcome, because the test looks only at what the host reports about the level.
void CallGetDeviceProperty(PDEVICE_OBJECT physical)
{
    ULONG address = 0;
    ULONG length = 0;
    IoGetDeviceProperty(physical, DevicePropertyAddress, sizeof address, &address, &length);
}

void CallBuildDeviceIoControlRequest(PDEVICE_OBJECT physical)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, physical, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &status);
    ASSERT_NE(irp, nullptr);
    // Sent at PASSIVE_LEVEL, so that only the build is at fault.
    KIRQL irql = KeGetCurrentIrql();
    KeLowerIrql(PASSIVE_LEVEL);
    IoCallDriver(physical, irp);
    // The event and status block are locals, so the request has to be finished before this
    // returns.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Goes back to the level the caller raised to. The new level is passed by value, so irql can
    // also take the old one.
    KeRaiseIrql(irql, &irql);
}

void CallOpenDeviceRegistryKey(PDEVICE_OBJECT physical)
{
    HANDLE key = nullptr;
    IoOpenDeviceRegistryKey(physical, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    KIRQL irql = KeGetCurrentIrql();
    // ZwClose needs PASSIVE_LEVEL as well; called at DISPATCH_LEVEL it would add a second
    // violation, and the test accepts exactly one.
    KeLowerIrql(PASSIVE_LEVEL);
    ZwClose(key);
    KeRaiseIrql(irql, &irql);
}

void CallZwClose(PDEVICE_OBJECT physical)
{
    HANDLE key = nullptr;
    KIRQL irql = KeGetCurrentIrql();
    // The reverse of CallOpenDeviceRegistryKey: the key is opened at PASSIVE_LEVEL, and the level
    // goes up again for the close alone.
    KeLowerIrql(PASSIVE_LEVEL);
    IoOpenDeviceRegistryKey(physical, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    KeRaiseIrql(irql, &irql);
    ZwClose(key);
}

// Uses a link that names no registered interface and ignores the result, so no real interface has
// to be set up.
void CallSetDeviceInterfaceState(PDEVICE_OBJECT)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\??\\no#such#interface");
    IoSetDeviceInterfaceState(&link, FALSE);
}

void CallUnicodeStringToAnsiString(PDEVICE_OBJECT)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, L"pod");
    char buffer[8] = {};
    // The text needs 4 bytes with its terminator and the buffer has 8. FALSE below makes the
    // routine use this buffer instead of allocating one.
    ANSI_STRING ansi{0, sizeof buffer, buffer};
    RtlUnicodeStringToAnsiString(&ansi, &text, FALSE);
}

class PassiveRoutines : public HostFixture, public ::testing::WithParamInterface<PassiveCall> {
protected:
    std::vector<std::string> CallAt(KIRQL level)
    {
        PDEVICE_OBJECT physical = host.Plug(NewDevice(), {.busAddress = 5});
        host.Run([&] {
            KIRQL irql = PASSIVE_LEVEL;
            // Raising from PASSIVE_LEVEL to PASSIVE_LEVEL changes nothing, so the same steps serve
            // both tests.
            KeRaiseIrql(level, &irql);
            GetParam().call(physical);
            KeLowerIrql(irql);
        });
        return Violations();
    }
};

TEST_P(PassiveRoutines, CalledAtDispatchLevelFailsNamingTheRoutineAndLine)
{
    const auto violations = CallAt(DISPATCH_LEVEL);
    EXPECT_TRUE(Mentions(violations, "must run at PASSIVE_LEVEL called at DISPATCH_LEVEL", kHere))
        << Joined(violations);
    EXPECT_TRUE(Mentions(violations, GetParam().routine)) << Joined(violations);
    // More than one would mean that a helper call around the routine also ran at the wrong level.
    EXPECT_EQ(violations.size(), 1u) << Joined(violations);
}

TEST_P(PassiveRoutines, CalledAtPassiveLevelPasses)
{
    const auto violations = CallAt(PASSIVE_LEVEL);
    EXPECT_TRUE(violations.empty()) << Joined(violations);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, PassiveRoutines,
    ::testing::Values(PassiveCall{"IoGetDeviceProperty", CallGetDeviceProperty},
                      PassiveCall{"IoBuildDeviceIoControlRequest", CallBuildDeviceIoControlRequest},
                      PassiveCall{"IoOpenDeviceRegistryKey", CallOpenDeviceRegistryKey},
                      PassiveCall{"ZwClose", CallZwClose},
                      PassiveCall{"IoSetDeviceInterfaceState", CallSetDeviceInterfaceState},
                      PassiveCall{"RtlUnicodeStringToAnsiString", CallUnicodeStringToAnsiString}),
    [](const ::testing::TestParamInfo<PassiveCall>& info) {
        return std::string(info.param.routine);
    });

} // namespace
