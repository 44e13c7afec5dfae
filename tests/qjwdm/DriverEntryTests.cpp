// Driver entry and adding devices, as tables: the WDM level, what a failed
// entry leaves, instance numbers by level and bus address, deferred steps,
// add-device failures, the interface GUID per device, and the base's own
// answers to requests with no hook.
#include <optional>

#include "DriverFixture.h"

namespace {

using drivertest::DriverFixture;
using drivertest::kDriverPoolTag;
using drivertest::kUsbdiPoolTag;
using drivertest::MakeStandardDevice;
using drivertest::TestDevice;
using kernelhost::PlugOptions;

// The same GUID in two forms: this text goes into the registry value and the interface link, and
// kOlderPod is compared with what was registered. A change to one must be made in the other.
constexpr wchar_t kOlderPodGuid[] = L"{9C2E5A12-B7D4-4F63-A1E8-5D07C3B94F2A}";
constexpr GUID kOlderPod = {
    0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};

// No driver is loaded in advance. Each test loads it, and those that succeed in loading must
// unload it themselves.
class DriverEntry : public DriverFixture {};

// The pair is the major and minor WDM version the host offers, and an empty one means that none is
// available. The level is compared only when entry succeeds, because the driver's globals are gone
// after a failure.
struct WdmCase {
    std::optional<std::pair<UCHAR, UCHAR>> available;
    NTSTATUS status;
    ULONG level;
};

TEST_F(DriverEntry, WdmVersionGivesTheLevel)
{
    const WdmCase cases[] = {
        {{{1, 0x20}}, STATUS_SUCCESS, 8},
        {{{1, 0x10}}, STATUS_SUCCESS, 4},
        {{{1, 0x05}}, STATUS_SUCCESS, 2},
        {{{1, 0x00}}, STATUS_SUCCESS, 1},
        {std::nullopt, STATUS_INVALID_PARAMETER, 0},
    };
    for (const WdmCase& c : cases) {
        host.SetWdmVersion(c.available);
        EXPECT_EQ(Load(), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(DriverGlobals()->WdmLevel, c.level);
            host.UnloadDriver();
        }
        // Reached both after a failed entry and after an unload, so the two paths must leave the
        // same: no globals and no live block under either tag.
        EXPECT_EQ(DriverGlobals(), nullptr);
        EXPECT_EQ(host.Pool(kDriverPoolTag).liveBlocks, 0u);
        EXPECT_EQ(host.Pool(kUsbdiPoolTag).liveBlocks, 0u);
    }
}

// The allocation to fail is counted from 1 within its pool tag.
struct EntryFailure {
    ULONG tag;
    unsigned nth;
    NTSTATUS status;
};

TEST_F(DriverEntry, FailedAllocationLeavesNothing)
{
    // In the second row the first driver allocation has already succeeded, so zero live blocks
    // afterwards shows that it was given back. The status also depends on which allocation fails.
    const EntryFailure cases[] = {
        {kDriverPoolTag, 1, STATUS_UNSUCCESSFUL},
        {kDriverPoolTag, 2, STATUS_INSUFFICIENT_RESOURCES},
        {kUsbdiPoolTag, 1, STATUS_UNSUCCESSFUL},
    };
    for (const EntryFailure& c : cases) {
        host.FailPoolAllocation(c.tag, c.nth);
        EXPECT_EQ(Load(), c.status);
        EXPECT_EQ(host.Pool(kDriverPoolTag).liveBlocks, 0u);
        EXPECT_EQ(host.Pool(kUsbdiPoolTag).liveBlocks, 0u);
        EXPECT_EQ(host.Driver(), nullptr);
    }
}

// An empty address stands for a bus that reports none; first and second are the instance numbers
// expected for two devices added in that order.
struct InstanceCase {
    std::pair<UCHAR, UCHAR> wdm;
    std::optional<ULONG> firstAddress;
    std::optional<ULONG> secondAddress;
    UCHAR first;
    UCHAR second;
};

TEST_F(DriverEntry, InstanceNumbersByLevelAndBusAddress)
{
    // From WDM 1.10 the bus address is the preferred number. Two devices at address 3 get 3 and
    // then 1, the lowest free one. Address 0x103 gives 3, as the higher bits do not count. Without
    // an address the first device takes 1, so the second, which prefers 1, gets 2. At 1.05
    // addresses are ignored and the numbers are 1 and 2.
    const InstanceCase cases[] = {
        {{1, 0x10}, 3, 3, 3, 1},
        {{1, 0x20}, 0x103, 7, 3, 7},
        {{1, 0x10}, std::nullopt, 1, 1, 2},
        {{1, 0x05}, 3, 3, 1, 2},
    };
    for (const InstanceCase& c : cases) {
        host.SetWdmVersion(c.wdm);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        TestDevice& a = NewDevice();
        TestDevice& b = NewDevice();
        PDEVICE_OBJECT first = PlugAndAdd(a, {.busAddress = c.firstAddress});
        PDEVICE_OBJECT second = PlugAndAdd(b, {.busAddress = c.secondAddress});
        ASSERT_TRUE(first && second);
        EXPECT_EQ(ExtensionOf(first)->InstanceNumber, c.first);
        EXPECT_EQ(ExtensionOf(second)->InstanceNumber, c.second);
        Remove(first);
        Remove(second);
        // Unloading after each row makes the next one start with no instance number in use.
        UnloadExpectingNoLeaks();
    }
}

// A global, because the step's single context pointer is already used for the event.
bool gIdleStepRan = false;

void NoteIdleStep(PDEVICE_OBJECT, PVOID context)
{
    // Set before the event, so the thread that wakes on the event finds the flag already true.
    gIdleStepRan = true;
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Deferred steps run in work items from level 2 up, in system threads below.
TEST_F(DriverEntry, DeferredStepsUseWorkItemsFromLevelTwo)
{
    // The mechanism is told apart by making work item allocation fail: at 1.05 (level 2) queueing
    // must then fail, while at 1.00 (level 1) a system thread is used and the failure changes
    // nothing.
    struct {
        std::pair<UCHAR, UCHAR> wdm;
        bool workItem;
    } const cases[] = {{{1, 0x05}, true}, {{1, 0x00}, false}};
    for (const auto& c : cases) {
        host.SetWdmVersion(c.wdm);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        PDEVICE_OBJECT device = PlugAndAdd(NewDevice());
        ASSERT_NE(device, nullptr);
        for (bool failWorkItem : {true, false}) {
            gIdleStepRan = false;
            host.FailWorkItemAllocation(failWorkItem ? 1 : 0);
            const NTSTATUS status = host.Run([&] {
                // The event lives on this stack, so the function must not return before a queued
                // step has signalled it.
                KEVENT done;
                KeInitializeEvent(&done, NotificationEvent, FALSE);
                auto* record = static_cast<IDLE_WORK*>(
                    ExAllocatePoolWithTag(NonPagedPool, sizeof(IDLE_WORK), kDriverPoolTag));
                *record = {device, NoteIdleStep, &done, nullptr};
                const NTSTATUS queued = QueueIdleWork(device, record);
                // Queueing decides who owns the record. After a success the test must not free it,
                // and the leak check at unload would show a record left behind; after a failure it
                // still belongs to the caller, who frees it.
                if (NT_SUCCESS(queued)) {
                    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                } else {
                    ExFreePool(record);
                }
                return queued;
            });
            const bool fails = failWorkItem && c.workItem;
            EXPECT_EQ(status, fails ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
            EXPECT_EQ(gIdleStepRan, !fails);
        }
        host.FailWorkItemAllocation(0);
        Remove(device);
        UnloadExpectingNoLeaks();
    }
}

// The arrange functions capture nothing, so they fit a plain function pointer, and each sets up
// one failure in the host just before the add.
struct AddFailure {
    const char* name;
    void (*arrange)(kernelhost::Host& host);
    NTSTATUS status;
};

TEST_F(DriverEntry, FailedAddLeavesNothing)
{
    const AddFailure cases[] = {
        {"device creation", [](kernelhost::Host& h) { h.FailCreateDevice(); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"attach", [](kernelhost::Host& h) { h.FailAttach(); }, STATUS_DEVICE_REMOVED},
        {"add-device hook", [](kernelhost::Host& h) { h.FailPoolAllocation(kDriverPoolTag); },
         STATUS_NO_MEMORY},
        {"interface registration",
         [](kernelhost::Host& h) { h.FailInterfaceRegistration(1, STATUS_INVALID_DEVICE_REQUEST); },
         STATUS_INVALID_DEVICE_REQUEST},
    };
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The loaded driver holds pool of its own, so a failed add is compared with this count and not
    // with zero.
    const auto baseline = host.Pool(kDriverPoolTag).liveBlocks;
    for (const AddFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round asks for address 5, so a number kept by an earlier failure would be noticed.
        PDEVICE_OBJECT physical = Plug(NewDevice(), {.busAddress = 5});
        c.arrange(host);
        EXPECT_EQ(host.AddDevice(physical), c.status);
        EXPECT_EQ(physical->AttachedDevice, nullptr);
        EXPECT_EQ(host.Driver()->DeviceObject, nullptr);
        EXPECT_EQ(host.Pool(kDriverPoolTag).liveBlocks, baseline);
        // The table is indexed from 0 while instance numbers start at 1, so number 5 is entry 4.
        EXPECT_EQ(DriverGlobals()->UsedInstances[5 - 1], 0) << "instance number 5 released";
    }
    // A last add without a failure shows that the driver still works and that number 5 can really
    // be given out again.
    PDEVICE_OBJECT device = PlugAndAdd(NewDevice(), {.busAddress = 5});
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ExtensionOf(device)->InstanceNumber, 5);
    Remove(device);
    UnloadExpectingNoLeaks();
}

TEST_F(DriverEntry, EachDeviceRegistersUnderItsOwnGuid)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT withGuid =
        PlugAndAdd(NewDevice(), {.instanceId = L"USB\\VID_A7C3&PID_F105\\AB12",
                                 .hardwareKey = {{L"DriverGUID", kOlderPodGuid}}});
    PDEVICE_OBJECT without = PlugAndAdd(NewDevice(), {.instanceId = L"USB\\VID_A7C3&PID_0001\\X1"});
    // The last group of the GUID is missing, so the value exists but cannot be parsed.
    PDEVICE_OBJECT malformed =
        PlugAndAdd(NewDevice(), {.instanceId = L"USB\\VID_A7C3&PID_0001\\X2",
                                 .hardwareKey = {{L"DriverGUID", L"{9C2E5A12-B7D4-4F63-A1E8}"}}});
    // 300 characters do not fit the 512-byte string: no GUID is read.
    PDEVICE_OBJECT tooLong = PlugAndAdd(
        NewDevice(), {.instanceId = L"USB\\VID_A7C3&PID_0001\\X3",
                      .hardwareKey = {{L"DriverGUID", kOlderPodGuid + std::wstring(262, L' ')}}});
    ASSERT_TRUE(withGuid && without && malformed && tooLong);
    const auto interfaces = host.Interfaces();
    ASSERT_EQ(interfaces.size(), 4u);
    // The text is 38 characters of GUID and 262 spaces, 300 in all or 600 bytes in UTF-16. Its
    // first 38 characters are a valid GUID, so getting the default here also shows that no
    // truncated text was used.
    EXPECT_TRUE(IsEqualGUID(interfaces[3].guid, QjUsbDriverConfig.DefaultInterfaceGuid));
    EXPECT_TRUE(IsEqualGUID(interfaces[0].guid, kOlderPod));
    // The link is built from the instance path with its backslashes turned into # signs, followed
    // by the GUID the device registered under.
    EXPECT_EQ(interfaces[0].link,
              std::wstring(L"\\??\\USB#VID_A7C3&PID_F105#AB12#") + kOlderPodGuid);
    EXPECT_TRUE(IsEqualGUID(interfaces[1].guid, QjUsbDriverConfig.DefaultInterfaceGuid))
        << "a device without the value keeps the default, whatever came before";
    EXPECT_TRUE(IsEqualGUID(interfaces[2].guid, QjUsbDriverConfig.DefaultInterfaceGuid));
    for (PDEVICE_OBJECT device : {withGuid, without, malformed, tooLong}) {
        Remove(device);
    }
    UnloadExpectingNoLeaks();
}

// The real layer is set up first and the hook cleared afterwards, so whatever that set-up puts
// there is gone when requests arrive.
NTSTATUS LayerWithoutDeviceControl(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    const NTSTATUS status = DeviceLayerInit(driver, path);
    DriverGlobals()->Hooks.DeviceControl = nullptr;
    return status;
}

TEST_F(DriverEntry, NoDeviceControlHookAnswersNotSupported)
{
    // A copy, so the shared configuration keeps its own layer function for other tests. It is
    // static because the fixture stores only its address.
    static DRIVER_CONFIG config = QjUsbDriverConfig;
    config.DeviceLayerInit = LayerWithoutDeviceControl;
    ASSERT_EQ(Load(config), STATUS_SUCCESS);
    PDEVICE_OBJECT device = PlugAndAdd(NewDevice());
    kernelhost::Request request;
    request.ioControlCode = 0x220000;
    request.outputLength = 4;
    const auto result = host.Send(device, request);
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
    // The request offers room for 4 bytes, yet a refused request must report that none were
    // returned.
    EXPECT_EQ(result.information, 0u);
    Remove(device);
    UnloadExpectingNoLeaks();
}

// Lets one loaded driver refuse a create and then accept the next, without a reload.
bool gCreateFails = false;

NTSTATUS CreateHook(PDEVICE_OBJECT, PIRP)
{
    return gCreateFails ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

NTSTATUS LayerWithCreateHook(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    const NTSTATUS status = DeviceLayerInit(driver, path);
    DriverGlobals()->Hooks.Create = CreateHook;
    return status;
}

TEST_F(DriverEntry, FailedCreateLeavesTheHandleCount)
{
    static DRIVER_CONFIG config = QjUsbDriverConfig;
    config.DeviceLayerInit = LayerWithCreateHook;
    ASSERT_EQ(Load(config), STATUS_SUCCESS);
    PDEVICE_OBJECT device = PlugAndAdd(NewDevice());
    kernelhost::Request create;
    create.major = IRP_MJ_CREATE;
    // The refused create comes first, on the same device. It gets no handle and so no close would
    // follow to lower the count; if it were counted, the later checks would find 2 and 1 instead
    // of 1 and 0.
    gCreateFails = true;
    EXPECT_EQ(host.Send(device, create).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ExtensionOf(device)->OpenHandles, 0);
    gCreateFails = false;
    EXPECT_EQ(host.Send(device, create).status, STATUS_SUCCESS);
    EXPECT_EQ(ExtensionOf(device)->OpenHandles, 1);
    kernelhost::Request close;
    close.major = IRP_MJ_CLOSE;
    EXPECT_EQ(host.Send(device, close).status, STATUS_SUCCESS);
    EXPECT_EQ(ExtensionOf(device)->OpenHandles, 0);
    Remove(device);
    UnloadExpectingNoLeaks();
}

// Unlike the tests that only add devices, this one configures two at the same time, so removal
// must also give back what configuring allocated.
TEST_F(DriverEntry, UnloadAfterRemovalLeavesNoPool)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    TestDevice* first = nullptr;
    TestDevice* second = nullptr;
    PDEVICE_OBJECT a = StartStandard(first);
    PDEVICE_OBJECT b = StartStandard(second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Remove(a), STATUS_SUCCESS);
    EXPECT_EQ(Remove(b), STATUS_SUCCESS);
    UnloadExpectingNoLeaks();
}

} // namespace
