// The kernel host as a test drives it: knobs, the driver's entry and unload,
// devices on the simulated USB bus, requests sent from above, driver code
// run on host threads, virtual time, and the broken rules the host found.
// One host exists at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernelhost/Kernel.h"
#include "usb/UsbBus.h"

namespace kernelhost {

namespace detail {
struct HostState;
}

// Virtual time in units of 100 ns.
using Ticks = std::int64_t;
constexpr Ticks Milliseconds(std::int64_t count)
{
    return count * 10'000;
}
constexpr Ticks Seconds(std::int64_t count)
{
    return count * 10'000'000;
}

// A pool tag as it reads in memory ("NXW!").
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// Which wakes first when a device timer and a time-out fall due together.
enum class TieOrder { TimersFirst, WaitsFirst };

// The device states a USB device's capabilities name per system state.
constexpr std::array<DEVICE_POWER_STATE, PowerSystemMaximum> kUsbDeviceStates = {
    PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2,
    PowerDeviceD2,          PowerDeviceD3, PowerDeviceD3};

struct PlugOptions {
    std::optional<ULONG> busAddress = {};
    std::wstring instanceId = L"USB\\VID_A7C3&PID_0001\\TEST";
    // Values of the device's hardware key: strings, and raw values by type.
    std::map<std::wstring, std::wstring> hardwareKey = {};
    std::map<std::wstring, std::pair<ULONG, std::vector<std::uint8_t>>> rawHardwareKey = {};
    std::map<DEVICE_REGISTRY_PROPERTY, std::wstring> properties = {};
    // The bus driver's capabilities answer.
    bool removable = true;
    SYSTEM_POWER_STATE systemWake = PowerSystemSleeping3;
    std::array<DEVICE_POWER_STATE, PowerSystemMaximum> deviceStates = kUsbDeviceStates;
};

struct Request {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    UCHAR minor = 0;
    ULONG ioControlCode = 0;
    std::vector<std::uint8_t> input;
    ULONG outputLength = 0;
    // The handle it is made on (from Open), or none.
    PFILE_OBJECT file = nullptr;
    // The thread it is queued to, whose end cancels it (0: none).
    ULONG_PTR thread = 0;
};

struct RequestResult {
    NTSTATUS returned = 0;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::vector<std::uint8_t> output;
};

struct TagCounts {
    std::uint64_t allocations = 0;
    std::uint64_t frees = 0;
    std::uint64_t liveBlocks = 0;
    std::uint64_t liveBytes = 0;
};

struct InterfaceInfo {
    PDEVICE_OBJECT physicalDevice = nullptr;
    GUID guid{};
    std::wstring link;
    bool enabled = false;
};

// What the Plug and Play manager did with a device that arrived.
struct Arrival {
    PDEVICE_OBJECT physical = nullptr;
    // The driver's device on top of it, while it lives.
    PDEVICE_OBJECT function = nullptr;
    // The driver entry's, AddDevice's or the start's failure, else success.
    NTSTATUS status = 0;
};

// A handle opened on a device stack, as the I/O manager keeps it.
struct OpenFile {
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = 0;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Knobs. A failure plan makes the n-th call from now fail (1 = the next).
    void SetWdmVersion(std::optional<std::pair<UCHAR, UCHAR>> highest);
    void SetUsbdiVersion(ULONG usbdi, ULONG supportedUsb);
    void FailPoolAllocation(ULONG tag, unsigned nth = 1);
    void FailIrpAllocation(unsigned nth = 1);
    void FailWorkItemAllocation(unsigned nth = 1);
    void FailAttach(unsigned nth = 1);
    void FailCreateDevice(unsigned nth = 1);
    void FailInterfaceRegistration(unsigned nth = 1,
                                   NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
    void SetBusLatency(Ticks latency);
    void SetTieOrder(TieOrder order);

    // The driver under test: DriverEntry with a driver object of its own;
    // a failure leaves no driver, and anything it left is reported.
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry,
                        const std::wstring& registryPath =
                            L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QjUsb");
    PDRIVER_OBJECT Driver() const;
    // DriverUnload, then a report of every object the driver still holds.
    void UnloadDriver();

    // Devices on the simulated bus.
    PDEVICE_OBJECT Plug(zelmsim::usb::UsbDevice& device, const PlugOptions& options = {});
    NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice);
    PDEVICE_OBJECT DeviceAbove(PDEVICE_OBJECT physicalDevice) const;
    // The device is gone from the bus: its transfers end with the device-gone pair.
    void Unplug(PDEVICE_OBJECT physicalDevice);
    int PortOf(PDEVICE_OBJECT physicalDevice) const;
    // The instance id it was plugged with.
    std::wstring InstanceIdOf(PDEVICE_OBJECT physicalDevice) const;
    zelmsim::usb::UsbBus& Bus();

    // A request from above, as the I/O manager sends it; waits for its end.
    RequestResult Send(PDEVICE_OBJECT device, const Request& request);
    // The same without waiting: what the dispatch routine returned; finished
    // runs once when the request completes (maybe before this returns).
    // Deferred calls the dispatch queued have run when it returns.
    NTSTATUS Submit(PDEVICE_OBJECT device, const Request& request,
                    std::function<void(const RequestResult&)> finished);
    // The I/O manager's cancel of requests sent from above and not yet
    // completed: IoCancelIrp on each one made on this handle (null: on no
    // handle), as CancelIo or a thread's end does. Power requests a driver
    // asked for are no one's handle's. How many had a cancel routine that
    // was called.
    std::size_t CancelRequests(PFILE_OBJECT file);
    // The same for the requests queued to a thread, as its end does.
    std::size_t CancelThreadRequests(ULONG_PTR thread);

    // The Plug and Play manager. A device that arrives is plugged, the driver
    // loaded with this entry when it is not, added, asked for its
    // capabilities and started; a failed start is followed by its removal.
    // The last removal unloads a driver that it loaded.
    void SetDriverEntry(PDRIVER_INITIALIZE entry,
                        const std::wstring& registryPath =
                            L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QjUsb");
    Arrival Arrive(zelmsim::usb::UsbDevice& device, const PlugOptions& options = {});
    // One request to the top of the stack; its final status.
    NTSTATUS SendPnp(PDEVICE_OBJECT physicalDevice, UCHAR minor);
    // Query stop, then stop and start again, or cancel stop.
    NTSTATUS Rebalance(PDEVICE_OBJECT physicalDevice);
    // Refused with STATUS_DEVICE_BUSY while handles are open (as the
    // platform vetoes such a removal); else query remove, then remove or
    // cancel remove.
    NTSTATUS RemoveOrderly(PDEVICE_OBJECT physicalDevice);
    // The device left the bus: its transfers end, surprise removal follows,
    // and removal once its last handle is closed.
    void SurpriseRemove(PDEVICE_OBJECT physicalDevice);
    // The driver's device of the stack, or null once it is removed.
    PDEVICE_OBJECT FunctionDevice(PDEVICE_OBJECT physicalDevice) const;
    // The bus fails start, capabilities, queries and cancels.
    void FailForwardedPnp(bool fail);

    // Handles: a create with the name below the device, then cleanup and
    // close. Closing the last handle of a surprise-removed device removes it.
    OpenFile Open(PDEVICE_OBJECT physicalDevice, const std::wstring& name);
    NTSTATUS Close(PFILE_OBJECT file);
    int OpenHandles(PDEVICE_OBJECT physicalDevice) const;

    // The power manager. A sleeping state is queried of every started stack
    // first; a failed or vetoed query sends the working state instead and
    // answers the failure. Set and query requests go one at a time per
    // stack until the driver calls PoStartNextPowerIrp.
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    // Another driver vetoes the next sleep query.
    void VetoNextSleep();
    // The bus fails device set-power requests.
    void FailDeviceSetPower(bool fail);
    // The bus holds system set-power requests until this is called with false.
    void HoldSystemSetPower(bool hold);
    bool WakePending(PDEVICE_OBJECT physicalDevice) const;
    // The pending wait-wake request of the stack completes with success.
    void Wake(PDEVICE_OBJECT physicalDevice);
    // The next cancel of a pending wait-wake finds it completing with success
    // at that moment, as when the wake fires just then.
    void WakeAsCancelled();
    // The device state the bus holds the device in.
    DEVICE_POWER_STATE BusPowerState(PDEVICE_OBJECT physicalDevice) const;

    // Files: object-manager paths starting with prefix ("\\SystemRoot\\",
    // case-insensitive) open below this folder of the machine.
    void MapFiles(const std::wstring& prefix, const std::wstring& folder);

    // Called for every enable and disable of a device interface, outside
    // the host's locks.
    void OnInterfaceChange(std::function<void(const InterfaceInfo&)> listener);
    // Runs fire on the DISPATCH_LEVEL thread after a virtual delay.
    void After(Ticks delay, std::function<void()> fire);

    // Driver code on the calling thread, counted as a host thread.
    template <typename Body> decltype(auto) Run(Body&& body)
    {
        Scope scope(*this);
        return body();
    }
    // Driver code on a new host thread; JoinStarted waits for all of them.
    void Start(std::function<void()> body);
    void JoinStarted();

    Ticks Now() const;
    // Moves the clock on, then returns once every timer and deferred call
    // due by then has run (the bus's answers among them), whether or not a
    // host thread waits. Removals and unloads run what is due first too.
    void Advance(Ticks by);

    // Broken rules found since the last call, each as its message.
    std::vector<std::string> TakeViolations();
    TagCounts Pool(ULONG tag) const;
    std::vector<InterfaceInfo> Interfaces() const;
    DEVICE_POWER_STATE ReportedPowerState(PDEVICE_OBJECT device) const;
    // Remove-lock acquires by any driver so far.
    std::uint64_t RemoveLockAcquires() const;

private:
    class Scope {
    public:
        explicit Scope(Host& host);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Host& host_;
    };

    // One Plug and Play request to the top of the stack, inside a sequence.
    NTSTATUS SendPnpLocked(PDEVICE_OBJECT physicalDevice, UCHAR minor);

    std::unique_ptr<detail::HostState> state_;
    int started_ = 0;
};

} // namespace kernelhost
