// The kernel host's own state behind the kernel calls: requests in flight,
// device objects, work items, handles, pool accounting, deferred calls and
// timers, and the fault knobs. One host exists at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/GuardedMemory.h"
#include "core/Scheduler.h"
#include "core/Violations.h"
#include "kernelhost/Host.h"
#include "kernelhost/Kernel.h"

namespace zelmsim::usb {
class UsbBus;
class UsbDevice;
} // namespace zelmsim::usb

namespace kernelhost::detail {

using core::Ticks;

// The n-th call from now fails (1 = the next one); 0 never.
struct FailurePlan {
    unsigned countdown = 0;
    bool Fire() noexcept { return countdown != 0 && --countdown == 0; }
};

enum class IrpOrigin { Host, Threaded, Driver };

struct IrpRecord {
    IrpOrigin origin = IrpOrigin::Driver;
    std::string allocatedAt;
    bool freed = false;
    std::string completedAt;
    int callFrames = 0;
    int completing = 0;
    // Driver-allocated: the location its owner sends it from, whether it is
    // out, and whether it came back (then it must be reused before a send).
    CHAR ownerLocation = 0;
    bool out = false;
    bool cameBack = false;
    // Per stack location, under the host's lock: whether the request was
    // delivered there and the completion routine it carried then, and, once
    // completion went past it, whether it was marked pending.
    std::vector<char> delivered;
    std::vector<PIO_COMPLETION_ROUTINE> deliveredRoutine;
    std::vector<char> completedPast;
    std::vector<char> finalMark;
    // What dispatch routines returned, checked once completion passes them.
    struct Answer {
        std::size_t slot = 0;
        NTSTATUS status = 0;
        std::string what;
        std::string where;
    };
    std::vector<Answer> answers;
    // It reached a device of another driver (the bus).
    bool reachedLower = false;
    // Completion began since its last delivery (then it is lent to no one).
    bool completionBegun = false;
    // Where the driver last marked it pending.
    std::string markedAt;
    // Built by the driver for the I/O manager to finish: its completion
    // routine kept it at the top (STATUS_MORE_PROCESSING_REQUIRED), so the
    // driver owes it an IoCompleteRequest.
    bool keptAtTop = false;
    // Host requests: what the requester gets when the request reaches it.
    std::function<void(PIRP)> onFinished;
    // Requests the I/O manager sent from above: the handle they were made
    // on and the thread they are queued to (0: none), kept here so that its
    // cancels never read a request a lower driver may hold.
    bool fromAbove = false;
    PFILE_OBJECT file = nullptr;
    ULONG_PTR thread = 0;
    // Buffered requests: the caller's output and the system buffer.
    PVOID userOutput = nullptr;
    ULONG userOutputLength = 0;
    PVOID systemBuffer = nullptr;
    // Power requests: the drivers' devices that started the next one, and
    // the queue of the power manager it holds (-1: none).
    std::set<PDEVICE_OBJECT> powerStartedBy;
    int powerQueue = -1;
    PDEVICE_OBJECT powerTarget = nullptr;
};

// What a device on the simulated bus shows the driver above it.
struct PhysicalDeviceInfo {
    std::optional<ULONG> busAddress;
    std::wstring instanceId;
    std::map<std::wstring, std::pair<ULONG, std::vector<std::uint8_t>>> hardwareKey;
    std::map<DEVICE_REGISTRY_PROPERTY, std::wstring> textProperties;
    int busPort = -1;
    // The bus driver's capabilities answer.
    bool removable = true;
    SYSTEM_POWER_STATE systemWake = PowerSystemSleeping3;
    std::array<DEVICE_POWER_STATE, PowerSystemMaximum> deviceStates{};
};

// What the Plug and Play manager keeps of a device stack (by its physical device).
struct StackRecord {
    bool started = false;
    bool surpriseRemoved = false;
    bool removed = false;
    bool removeReachedBus = false;
    int openHandles = 0;
    PIRP pendingWake = nullptr;
    DEVICE_POWER_STATE busPower = PowerDeviceD0;
    // Power requests the manager holds back: system set and query, device set.
    PIRP activePower[2] = {nullptr, nullptr};
    std::deque<PIRP> waitingPower[2];
};

struct DeviceRecord {
    // The device it was attached to, kept after it detaches.
    PDEVICE_OBJECT lower = nullptr;
    bool attached = false;
    bool physical = false;
    PhysicalDeviceInfo pdo;
    DEVICE_POWER_STATE reportedPower = PowerDeviceUnspecified;
    std::string createdAt;
    // Queued work items hold the device; a deletion then waits for them.
    int references = 0;
    bool deletePending = false;
    std::string deletedAt;
};

struct WorkItemRecord {
    PDEVICE_OBJECT device = nullptr;
    bool queued = false;
    bool running = false;
    std::string allocatedAt;
};

struct PoolBlock {
    ULONG tag = 0;
    SIZE_T size = 0;
    std::string allocatedAt;
};

using kernelhost::InterfaceInfo;
using kernelhost::TagCounts;

enum class HandleKind { Key, Thread, File };

struct HandleEntry {
    HandleKind kind = HandleKind::Key;
    void* object = nullptr;
    std::wstring keyPath;
    // A file: the host file it reads.
    std::wstring hostPath;
};

// A registry key of the host: values and subkeys by case-folded name.
struct HostKey {
    std::map<std::wstring, std::pair<ULONG, std::vector<std::uint8_t>>> values;
    std::map<std::wstring, std::shared_ptr<HostKey>> subkeys;
};

struct Timer {
    Ticks due = 0;
    std::uint64_t id = 0;
    std::function<void()> fire;
};

struct HostState {
    HostState();
    ~HostState();

    core::Scheduler scheduler;
    winsupport::SlimRecursiveMutex mutex;

    // Knobs.
    std::optional<std::pair<UCHAR, UCHAR>> wdmVersion{{1, 0x30}};
    USBD_VERSION_INFORMATION usbdVersion{0x600, 0x200};
    std::map<ULONG, FailurePlan> poolFailures;
    FailurePlan irpFailures;
    FailurePlan workItemFailures;
    FailurePlan attachFailures;
    FailurePlan createDeviceFailures;
    FailurePlan interfaceFailures;
    NTSTATUS interfaceFailureStatus = STATUS_INSUFFICIENT_RESOURCES;

    PDRIVER_OBJECT driver = nullptr;
    PDRIVER_OBJECT busDriver = nullptr;

    // The Plug and Play manager: the entry it loads the driver with, one
    // request sequence at a time (under the scheduler's lock), each stack.
    PDRIVER_INITIALIZE pnpEntry = nullptr;
    std::wstring pnpRegistryPath;
    bool pnpLoaded = false;
    bool pnpBusy = false;
    std::map<PDEVICE_OBJECT, StackRecord> stacks;
    bool failForwardedPnp = false;
    bool failDeviceSetPower = false;
    bool holdSystemSetPower = false;
    std::vector<PIRP> heldSystemSetPower;
    bool vetoNextSleep = false;
    bool wakeAsCancelled = false;
    std::function<void(const InterfaceInfo&)> interfaceListener;
    // Object-manager path prefixes and the folders they stand for.
    std::vector<std::pair<std::wstring, std::wstring>> fileNamespace;
    std::map<PIRP, IrpRecord> irps;
    std::map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::map<PIO_WORKITEM, WorkItemRecord> workItems;
    std::map<void*, PoolBlock> poolBlocks;
    std::map<ULONG, TagCounts> tags;
    std::vector<InterfaceInfo> interfaces;
    // The link text each registration handed out, by its buffer, and the
    // physical device that registered it: a device back on the bus takes its
    // link over while its old stack may still be on its way out.
    std::map<const WCHAR*, PDEVICE_OBJECT> linkRegistrations;
    std::map<HANDLE, HandleEntry> handles;
    std::map<HANDLE, std::shared_ptr<HostKey>> openKeys;
    ULONG_PTR nextHandle = 0x100;
    std::map<PDEVICE_OBJECT, std::shared_ptr<HostKey>> deviceKeys;
    // Thread objects by address, each alive until its last reference.
    std::map<void*, std::shared_ptr<void>> threadObjects;
    KSPIN_LOCK cancelLock = 0;

    // Under the scheduler's lock: queued deferred calls and timers.
    std::deque<PKDPC> dpcQueue;
    // The DISPATCH_LEVEL thread is inside a deferred call or a timer.
    bool dpcRunning = false;
    bool timerRunning = false;
    std::vector<Timer> timers;
    std::uint64_t nextTimerId = 1;
    std::uint64_t timersVersion = 0;
    int runningWorkItems = 0;
    bool stopping = false;

    // The bus devices' own state, then the bus they serve (destroyed first).
    std::shared_ptr<void> busState;
    std::unique_ptr<zelmsim::usb::UsbBus> bus;
};

// The current host; a kernel call without one ends the process with a message.
HostState& State();
void Install(HostState* state);

// Shorthands for reports.
std::string TagText(ULONG tag);
std::string Place(const std::source_location& place);
void Report(std::string rule, std::string detail, const std::source_location& place);
void Report(std::string rule, std::string detail, std::string place = {});
std::string MajorName(UCHAR major);

// The interrupt level and spin locks of the calling thread.
void SetCurrentIrql(KIRQL irql) noexcept;
int HeldSpinLocks() noexcept;

// Timers run on the DISPATCH_LEVEL thread when the virtual clock reaches them.
std::uint64_t AddTimer(Ticks due, std::function<void()> fire);
bool CancelTimer(std::uint64_t id);
void StartDpcThread(HostState& state);
// Waits until the DISPATCH_LEVEL thread has run every deferred call queued
// and every timer due by now (the bus's answers among them), whether or not
// any other host thread waits; the clock stays where it is.
void RunDue(HostState& state);
// A queued deferred call whose object lies in [start, start + size).
PKDPC QueuedDpcWithin(const void* start, std::size_t size);

// The hardware key of a device on the bus, made on first use.
std::shared_ptr<HostKey> DeviceKey(PDEVICE_OBJECT physicalDevice);
void SetKeyValue(HostKey& key, const std::wstring& name, ULONG type,
                 std::vector<std::uint8_t> data);

// Requests: the host's own sends and their records. SubmitWith sends a
// request from above (prepare fills its stack location further); finished
// runs once. Both run inside a host thread's scope.
NTSTATUS SubmitWith(PDEVICE_OBJECT device, const Request& request,
                    const std::function<void(PIO_STACK_LOCATION)>& prepare,
                    std::function<void(const RequestResult&)> finished);
RequestResult SendAndWait(PDEVICE_OBJECT device, const Request& request,
                          const std::function<void(PIO_STACK_LOCATION)>& prepare);
IrpRecord* RecordOf(PIRP irp);
PIRP AllocateRequest(CCHAR stackSize, IrpOrigin origin, const std::string& place);
void FinishAtOrigin(PIRP irp, IrpRecord& record);
// A request held by the device at a live stack location, or sent below it by its driver.
std::vector<PIRP> RequestsHeldBy(PDEVICE_OBJECT device);

// The simulated bus and its physical devices.
void StartBus(HostState& state);
PDEVICE_OBJECT CreatePhysicalDevice(zelmsim::usb::UsbDevice& device, PhysicalDeviceInfo info);
void SetBusLatency(Ticks latency);

// The Plug and Play manager's lock: one request sequence at a time, waited
// for on the virtual clock.
class PnpSequence {
public:
    PnpSequence();
    ~PnpSequence();
    PnpSequence(const PnpSequence&) = delete;
    PnpSequence& operator=(const PnpSequence&) = delete;
};

// The bus's answers to Plug and Play and power requests.
NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp);
// A pending wait-wake of the stack completes with this status (on the timer thread).
bool CompleteWake(PDEVICE_OBJECT physicalDevice, NTSTATUS status);
// The stack record of a physical device (made on first use); host mutex held.
StackRecord& StackOf(PDEVICE_OBJECT physicalDevice);
// The physical device at the bottom of a device's stack.
PDEVICE_OBJECT PhysicalBelow(PDEVICE_OBJECT device);
// Whether a device object belongs to the driver under test.
bool IsDriverDevice(PDEVICE_OBJECT device);
// Power requests: the power manager's queues and the rules of their travel.
void PowerRequestStarted(PIRP irp, PDEVICE_OBJECT by, const std::source_location& place);
void PowerRequestFinished(PIRP irp);
void CheckPowerRequestLeaves(PIRP irp, PDEVICE_OBJECT driverDevice, const std::string& how,
                             const std::string& place);
bool IsSerialisedPower(PIRP irp);
bool SerialisedPowerAt(const IO_STACK_LOCATION& location);
// Whether this IoCallDriver is PoCallDriver's own (asked once per call).
bool TakeViaPoCallDriver() noexcept;
// The wake knob: a pending wait-wake completes as its cancel begins.
void WakeBeforeCancel(PIRP irp);
// A running system thread started with a context inside [start, start + size).
bool ThreadRunningWithin(const void* start, std::size_t size);
// Sends an interface's change to the listener, outside the host's lock.
void NotifyInterface(const InterfaceInfo& info);

// Drops a reference a work item held on its device; the last one frees a
// device deleted meanwhile.
void ReleaseDevice(PDEVICE_OBJECT device);

// Reports each object the driver still holds.
void ReportDriverLeftovers(PDRIVER_OBJECT driver, const char* when);
void ReportThreadLeftovers(const std::string& at);
// Reports each remove-lock reference still held and forgets every lock.
void ReportRemoveLockLeftovers(const std::string& at);
void ForgetRemoveLocks();
// Remove-lock acquires made since the process started.
std::uint64_t RemoveLockAcquires() noexcept;

} // namespace kernelhost::detail
