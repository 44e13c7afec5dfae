// The host is strict: small broken drivers, each breaking one rule the real
// kernel enforces by crashing, fail with a message naming the rule and the
// place; the correct twin of each passes with nothing reported.
#include <functional>

#include "HostFixture.h"
#include "usb/TestDevice.h"

namespace {

using hosttest::HostFixture;
using hosttest::Joined;
using hosttest::Mentions;

// Each case puts a poke routine, and in one case an unload hook, into gBehaviour; Dispatch calls
// the poke when the test's I/O control arrives. BrokenDriver::Run loads the driver, plugs in a
// device, sends the poke once, unloads and returns the violations. The broken flag picks the path,
// so the same routines serve both twins. State passes through file globals, so gBehaviour must be
// set before the poke is sent, and one driver runs at a time.
constexpr ULONG kTag = kernelhost::PoolTag("Test");
constexpr ULONG kPoke = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the small driver does when poked, and whether it does it right.
struct Behaviour {
    // Required, as Dispatch calls it without a null check. It completes irp itself or arranges for
    // that, and its result becomes the dispatch status.
    NTSTATUS (*poke)(PDEVICE_OBJECT device, PIRP irp, bool broken) = nullptr;
    // Optional; Unload calls it before it deletes the device.
    void (*unload)(bool broken) = nullptr;
    // Set by Run for each twin, so the cases leave it at its default.
    bool broken = false;
};

// Lives in the memory IoCreateDevice allocates with the device object, so it is gone once the
// device is deleted.
struct Extension {
    PDEVICE_OBJECT lower;
    KEVENT event;
    KSPIN_LOCK lock;
    KDPC dpc;
};

// Driver-wide data of the small driver, reset by its DriverEntry.
Behaviour gBehaviour;
// Null once a poke has deleted the device itself, which keeps Unload from deleting it again.
PDEVICE_OBJECT gDevice = nullptr;
// Allocated by KeepBlock and freed at unload by FreeBlockUnlessBroken in the correct twin.
PVOID gBlock = nullptr;

Extension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<Extension*>(device->DeviceExtension);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    return gBehaviour.poke(device, irp, gBehaviour.broken);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* extension = ExtensionOf(device);
    // The attach returns the device that was on top until now; the pokes send their own requests
    // to it.
    extension->lower = IoAttachDeviceToDeviceStack(device, physical);
    KeInitializeEvent(&extension->event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&extension->lock);
    // IoCreateDevice sets this flag, and a device made in AddDevice has to clear it itself once it
    // is ready for requests.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    gDevice = device;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driver)
{
    (void)driver;
    if (gBehaviour.unload) {
        gBehaviour.unload(gBehaviour.broken);
    }
    if (gDevice) {
        // The lower device is read from the extension, so the detach comes before the deletion
        // that frees it.
        IoDetachDevice(ExtensionOf(gDevice)->lower);
        IoDeleteDevice(gDevice);
        gDevice = nullptr;
    }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    (void)registryPath;
    gDevice = nullptr;
    gBlock = nullptr;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

// Returns the status from its parameter, because the request may be gone once IoCompleteRequest
// has been called.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// --- The pokes: each breaks its rule when broken is set. ---

NTSTATUS CompleteTwice(PDEVICE_OBJECT, PIRP irp, bool broken)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (broken) {
        // The first call gave the request up, so this second one is what the host must report.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_SUCCESS;
}

// The request arrives as the DPC's first system argument, where KeInsertQueueDpc put it.
void CompleteFromDpc(PKDPC, PVOID, PVOID argument, PVOID)
{
    CompleteWith(static_cast<PIRP>(argument), STATUS_SUCCESS);
}

// Both twins return STATUS_PENDING and complete the request from a DPC; they differ in the mark
// alone.
NTSTATUS PendWithoutMark(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    Extension* extension = ExtensionOf(device);
    if (!broken) {
        // Marked before the DPC is queued, since the DPC may complete the request at once.
        IoMarkIrpPending(irp);
    }
    KeInitializeDpc(&extension->dpc, CompleteFromDpc, nullptr);
    KeInsertQueueDpc(&extension->dpc, irp, nullptr);
    return STATUS_PENDING;
}

// Once a request is marked pending, dispatch must return STATUS_PENDING whatever status it was
// completed with. The broken twin returns the completion status instead.
NTSTATUS MarkThenFail(PDEVICE_OBJECT, PIRP irp, bool broken)
{
    IoMarkIrpPending(irp);
    CompleteWith(irp, STATUS_UNSUCCESSFUL);
    return broken ? STATUS_UNSUCCESSFUL : STATUS_PENDING;
}

// Makes the same store to Information before completion in the correct twin and after it in the
// broken one, when the driver no longer owns the request.
NTSTATUS TouchAfterCompletion(PDEVICE_OBJECT, PIRP irp, bool broken)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    if (!broken) {
        irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (broken) {
        irp->IoStatus.Information = 0;
    }
    return STATUS_SUCCESS;
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the driver keeps its request and
// has to free or reuse it itself.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a reset-port request of the driver's own down the stack and waits.
void SendOwnRequest(Extension* extension, PIRP own)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
    // A notification event stays signalled, so without this a second send would not wait for its
    // own completion.
    KeClearEvent(&extension->event);
    IoSetCompletionRoutine(own, SignalAndKeep, &extension->event, TRUE, TRUE, TRUE);
    IoCallDriver(extension->lower, own);
    KeWaitForSingleObject(&extension->event, Executive, KernelMode, FALSE, nullptr);
}

// Sends one request twice; the correct twin has IoReuseIrp reset it in between.
NTSTATUS ReuseWithoutReset(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    Extension* extension = ExtensionOf(device);
    PIRP own = IoAllocateIrp(extension->lower->StackSize, FALSE);
    SendOwnRequest(extension, own);
    if (!broken) {
        IoReuseIrp(own, STATUS_SUCCESS);
    }
    SendOwnRequest(extension, own);
    IoFreeIrp(own);
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS WaitAtDispatchLevel(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    LARGE_INTEGER timeout;
    // Negative means relative, in units of 100 ns: 10,000,000 of them make one second. Nothing
    // signals the event in this poke, so the wait runs to its time-out.
    timeout.QuadPart = -10'000'000;
    KIRQL old = PASSIVE_LEVEL;
    if (broken) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    KeWaitForSingleObject(&ExtensionOf(device)->event, Executive, KernelMode, FALSE, &timeout);
    if (broken) {
        KeLowerIrql(old);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Holding a spin lock keeps the thread at DISPATCH_LEVEL, where it may not block. The correct twin
// releases before the wait, the broken one after it.
NTSTATUS WaitHoldingSpinLock(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    Extension* extension = ExtensionOf(device);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;
    KIRQL irql;
    KeAcquireSpinLock(&extension->lock, &irql);
    if (!broken) {
        KeReleaseSpinLock(&extension->lock, irql);
    }
    KeWaitForSingleObject(&extension->event, Executive, KernelMode, FALSE, &timeout);
    if (broken) {
        KeReleaseSpinLock(&extension->lock, irql);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Leaves a request of its own pending below the device when it deletes it.
NTSTATUS DeleteWithRequestOut(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    Extension* extension = ExtensionOf(device);
    PIRP own = IoAllocateIrp(extension->lower->StackSize, FALSE);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    std::memset(urb, 0, sizeof(URB));
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    urb->UrbControlVendorClassRequest.Request = 0x42;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    KeClearEvent(&extension->event);
    IoSetCompletionRoutine(own, SignalAndKeep, &extension->event, TRUE, TRUE, TRUE);
    IoCallDriver(extension->lower, own);
    if (!broken) {
        // The device rule set up in Run never answers this vendor request, so without the cancel
        // the wait below would not end.
        IoCancelIrp(own);
        // The request and its URB may be freed only after the completion routine has run.
        KeWaitForSingleObject(&extension->event, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(own);
        ExFreePool(urb);
    }
    CompleteWith(irp, STATUS_SUCCESS);
    IoDetachDevice(extension->lower);
    IoDeleteDevice(device);
    // Tells Unload that the device is already gone.
    gDevice = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS FreeTwice(PDEVICE_OBJECT, PIRP irp, bool broken)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
    ExFreePool(block);
    if (broken) {
        ExFreePool(block);
    }
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Does the same in both twins; whether the block is freed is decided at unload.
NTSTATUS KeepBlock(PDEVICE_OBJECT, PIRP irp, bool)
{
    gBlock = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    return CompleteWith(irp, STATUS_SUCCESS);
}

void FreeBlockUnlessBroken(bool broken)
{
    if (!broken) {
        ExFreePool(gBlock);
    }
}

NTSTATUS ReadPastBlock(PDEVICE_OBJECT, PIRP irp, bool broken)
{
    // volatile keeps the compiler from dropping the reads, the one past the end among them.
    auto* block = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 5, kTag));
    UCHAR sum = 0;
    // The block has 5 bytes, so indices 0 to 4 are inside and the broken twin's index 5 is the
    // first byte outside.
    for (int i = 0; i < (broken ? 6 : 5); ++i) {
        sum = static_cast<UCHAR>(sum + block[i]);
    }
    ExFreePool(const_cast<UCHAR*>(block));
    // Uses sum without letting it matter: the result is 0 for any bytes read.
    irp->IoStatus.Information = sum & 0;
    return CompleteWith(irp, STATUS_SUCCESS);
}

// Takes a location of its own in a request with room for nothing below.
NTSTATUS SendWithNoLocation(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    Extension* extension = ExtensionOf(device);
    // The driver takes one location for itself. If the lower stack needs 1, the correct twin
    // allocates 2 and has 1 left to send with; the broken one allocates 1 and has none.
    PIRP own =
        IoAllocateIrp(static_cast<CCHAR>(extension->lower->StackSize + (broken ? 0 : 1)), FALSE);
    IoSetNextIrpStackLocation(own);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
    if (!broken) {
        SendOwnRequest(extension, own);
    } else {
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_RESET_PORT;
        IoCallDriver(extension->lower, own);
    }
    IoFreeIrp(own);
    return CompleteWith(irp, STATUS_SUCCESS);
}

// The spin lock raises the level to DISPATCH_LEVEL, where paged pool may not be used. The free
// waits until the lock is released, because freeing paged pool has the same limit.
NTSTATUS PagedAtDispatchLevel(PDEVICE_OBJECT device, PIRP irp, bool broken)
{
    Extension* extension = ExtensionOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&extension->lock, &irql);
    PVOID block = ExAllocatePoolWithTag(broken ? PagedPool : NonPagedPool, 16, kTag);
    KeReleaseSpinLock(&extension->lock, irql);
    ExFreePool(block);
    return CompleteWith(irp, STATUS_SUCCESS);
}

// The name becomes the test's suffix, and rule is text that must occur in a reported violation.
struct Case {
    const char* name;
    const char* rule;
    Behaviour behaviour;
};

class BrokenDriver : public HostFixture, public ::testing::WithParamInterface<Case> {
protected:
    // Loads the small driver, pokes its device once and unloads it.
    std::vector<std::string> Run(bool broken)
    {
        // Copies the case first and then sets the flag, so the shared parameter stays unchanged.
        gBehaviour = GetParam().behaviour;
        gBehaviour.broken = broken;
        EXPECT_EQ(host.LoadDriver(DriverEntry), STATUS_SUCCESS);
        zelmsim::usb::TestDevice& usb = NewDevice();
        // DeleteWithRequestOut sends this request; the endless NAK keeps it pending until it is
        // cancelled.
        usb.controlRules.push_back(
            {0x40, 0x42, {}, {}, {zelmsim::usb::ControlReply::Kind::NakForever, {}, 0}});
        PDEVICE_OBJECT physical = host.Plug(usb);
        EXPECT_EQ(host.AddDevice(physical), STATUS_SUCCESS);
        kernelhost::Request poke;
        poke.ioControlCode = kPoke;
        host.Send(host.DeviceAbove(physical), poke);
        host.UnloadDriver();
        // Taken after the unload, since a block left behind can show only when the driver has
        // gone.
        return Violations();
    }
};

// One violation has to hold both the rule text and this file's name. Others beside it do not fail
// the test.
TEST_P(BrokenDriver, FailsNamingTheRuleAndPlace)
{
    const auto violations = Run(true);
    EXPECT_TRUE(Mentions(violations, GetParam().rule, "HostRulesTests.cpp"))
        << "expected \"" << GetParam().rule << "\", got:\n"
        << Joined(violations);
}

TEST_P(BrokenDriver, CorrectTwinPasses)
{
    const auto violations = Run(false);
    EXPECT_TRUE(violations.empty()) << Joined(violations);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BrokenDriver,
    ::testing::Values(
        Case{"DoubleCompletion", "double completion", {CompleteTwice}},
        Case{"PendingWithoutMark", "STATUS_PENDING returned without marking", {PendWithoutMark}},
        Case{"MarkedThenFailed", "marked pending, then another status", {MarkThenFail}},
        Case{"TouchAfterCompletion", "request touched after completion", {TouchAfterCompletion}},
        Case{"ReuseWithoutIoReuseIrp", "request reused without IoReuseIrp", {ReuseWithoutReset}},
        Case{
            "WaitAtDispatchLevel", "wait with a time-out at DISPATCH_LEVEL", {WaitAtDispatchLevel}},
        Case{"WaitHoldingSpinLock", "wait while holding a spin lock", {WaitHoldingSpinLock}},
        Case{"RequestLeftAtDeletion", "request left at device deletion", {DeleteWithRequestOut}},
        Case{"PoolBlockLeftAtUnload", "pool block left", {KeepBlock, FreeBlockUnlessBroken}},
        Case{"DoubleFree", "double free", {FreeTwice}},
        Case{"ReadPastBlock", "access outside a block", {ReadPastBlock}},
        Case{"NoFreeStackLocation", "no free stack location", {SendWithNoLocation}},
        Case{"PagedAtDispatchLevel", "paged allocation at DISPATCH_LEVEL", {PagedAtDispatchLevel}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
