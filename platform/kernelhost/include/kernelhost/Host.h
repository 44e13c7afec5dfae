// The kernel host as a test drives it: knobs, the driver's entry and unload,
// devices on the simulated USB bus, requests sent from above, driver code
// run on host threads, virtual time, and the broken rules the host found.
// One host exists at a time.
#pragma once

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

struct PlugOptions {
    std::optional<ULONG> busAddress = {};
    std::wstring instanceId = L"USB\\VID_A7C3&PID_0001\\TEST";
    // Values of the device's hardware key: strings, and raw values by type.
    std::map<std::wstring, std::wstring> hardwareKey = {};
    std::map<std::wstring, std::pair<ULONG, std::vector<std::uint8_t>>> rawHardwareKey = {};
    std::map<DEVICE_REGISTRY_PROPERTY, std::wstring> properties = {};
};

struct Request {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    UCHAR minor = 0;
    ULONG ioControlCode = 0;
    std::vector<std::uint8_t> input;
    ULONG outputLength = 0;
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
    zelmsim::usb::UsbBus& Bus();

    // A request from above, as the I/O manager sends it; waits for its end.
    RequestResult Send(PDEVICE_OBJECT device, const Request& request);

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
    void Advance(Ticks by);

    // Broken rules found since the last call, each as its message.
    std::vector<std::string> TakeViolations();
    TagCounts Pool(ULONG tag) const;
    std::vector<InterfaceInfo> Interfaces() const;
    DEVICE_POWER_STATE ReportedPowerState(PDEVICE_OBJECT device) const;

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

    std::unique_ptr<detail::HostState> state_;
    int started_ = 0;
};

} // namespace kernelhost
