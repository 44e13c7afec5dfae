// The kit calls. Without the simulation setting they behave as on a PC
// without the kit: the driver is missing, installing it changes nothing, and
// no device opens. With it, devices on the named ports reach a simulated pod.
#include "portkit/PortKit.h"

#include <cstring>

#include "KitState.h"

using portkit::detail::KitState;
using zelmsim::PodEvent;
using zelmsim::PodEventKind;

namespace {

constexpr char kDeviceNamePrefix[] = "DriverX_ParPort";

int PortIndexOfName(const char* name) noexcept
{
    const std::size_t prefix = sizeof kDeviceNamePrefix - 1;
    if (!name || std::strncmp(name, kDeviceNamePrefix, prefix) != 0 ||
        std::strlen(name) != prefix + 1) {
        return -1;
    }
    const int index = name[prefix] - '0';
    return index >= 0 && index < portkit::detail::kPortCount ? index : -1;
}

// A call on a freed device is reported, never carried out.
void ReportUseAfterFree(const CDxDevice* device, const char* call)
{
    KitState::Instance().Add(device->portIndex,
                             PodEvent::Of(PodEventKind::DeviceUsedAfterFree, call));
}

inline bool UsedAfterFree(const CDxDevice* device, const char* call)
{
    if (!device->freed) {
        return false;
    }
    ReportUseAfterFree(device, call);
    return true;
}

[[noreturn]] void Refuse(const CDxDevice* device, int number, const std::string& why)
{
    KitState::Instance().Add(
        device->portIndex,
        PodEvent::Routine(PodEventKind::KitCallRefused, static_cast<std::uint8_t>(number), 0, 0));
    throw CDxException("user-function call " + std::to_string(number) + " on " +
                       (device->name.empty() ? std::string("an unopened device") : device->name) +
                       ": " + why);
}

// While a routine runs, its thread holds the port's lock: the routine's
// register accesses take no lock of their own and skip the setting check.
// (A thread id, not a thread_local: those are slow to reach from a DLL.)
class RoutineScope {
public:
    explicit RoutineScope(portkit::detail::SimulatedPort& port) noexcept : port_(port)
    {
        port_.routineThread = ::GetCurrentThreadId();
    }
    ~RoutineScope() { port_.routineThread = 0; }
    RoutineScope(const RoutineScope&) = delete;
    RoutineScope& operator=(const RoutineScope&) = delete;

private:
    portkit::detail::SimulatedPort& port_;
};

bool InRoutine(const portkit::detail::SimulatedPort& port) noexcept
{
    return port.routineThread == ::GetCurrentThreadId();
}

// Runs `access` under the port's lock, which a routine of this thread may
// already hold. Outside a routine (the device's status poll comes every few
// ms) it also looks at the setting and lets the state file catch up.
template <typename Access> auto OnPort(portkit::detail::SimulatedPort& port, Access access)
{
    if (InRoutine(port)) {
        return access();
    }
    KitState::Instance().Refresh(false);
    std::lock_guard hold(port.mutex);
    port.TickState();
    return access();
}

// Counts under the port's lock: no other thread writes the counter meanwhile.
void Count(std::atomic<std::uint64_t>& counter) noexcept
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace

bool DxIsDriverInstalled() noexcept
{
    const auto settings = portkit::ReadSimulationSettings();
    return settings && !settings->kit.driverAbsent;
}

bool DxInstallDriver() noexcept
{
    KitState::Instance().Add(-1, PodEvent::Of(PodEventKind::KitDriverInstalled));
    return false;
}

bool DxPrepareParallelPort(int portIndex, int count) noexcept
{
    KitState::Instance().Add(portIndex, PodEvent::Counted(PodEventKind::KitPortPrepared,
                                                          static_cast<std::uint32_t>(count)));
    return true;
}

CDxDevice* DxCreateDevice()
{
    return KitState::Instance().NewDevice();
}

int DxOpenDevice(CDxDevice* device, const char* name) noexcept
{
    if (!device || UsedAfterFree(device, "open")) {
        return 0;
    }
    if (device->open) {
        return 1;
    }
    ++device->openAttempts;
    KitState& kit = KitState::Instance();
    kit.Refresh(true);
    const auto settings = kit.Settings();
    const int index = PortIndexOfName(name);
    if (!settings || index < 0 || !settings->Attached(index)) {
        return 0; // no kit device of that name on this machine
    }
    if (device->openAttempts <= settings->kit.openFailures) {
        kit.Add(index, PodEvent::Of(PodEventKind::KitDeviceOpenFailed, name));
        return 0;
    }
    device->port = kit.Port(index);
    device->portIndex = index;
    device->name = name;
    device->open = true;
    kit.Add(index, PodEvent::Of(PodEventKind::KitDeviceOpened, name));
    return 1;
}

bool DxStartDevice(CDxDevice* device) noexcept
{
    if (!device || UsedAfterFree(device, "start") || !device->open) {
        return false;
    }
    KitState& kit = KitState::Instance();
    kit.Refresh(true);
    const auto settings = kit.Settings();
    if (settings && settings->kit.startFails) {
        return false;
    }
    device->started = true;
    kit.Add(device->portIndex, PodEvent::Of(PodEventKind::KitDeviceStarted));
    return true;
}

void DxStopDevice(CDxDevice* device) noexcept
{
    if (!device || UsedAfterFree(device, "stop") || !device->started) {
        return;
    }
    device->started = false;
    KitState::Instance().Add(device->portIndex, PodEvent::Of(PodEventKind::KitDeviceStopped));
}

void DxCloseDevice(CDxDevice* device) noexcept
{
    if (!device || UsedAfterFree(device, "close") || !device->open) {
        return;
    }
    device->open = false;
    device->started = false;
    device->linked = false;
    if (device->port) {
        std::lock_guard hold(device->port->mutex);
        device->port->FlushState(); // the state file is current once the link closes
    }
    device->port.reset();
    KitState::Instance().Add(device->portIndex, PodEvent::Of(PodEventKind::KitDeviceClosed));
}

void DxFreeDevice(CDxDevice* device) noexcept
{
    if (!device || UsedAfterFree(device, "free")) {
        return;
    }
    DxCloseDevice(device);
    if (device->portIndex >= 0) {
        KitState::Instance().Add(device->portIndex, PodEvent::Of(PodEventKind::KitDeviceFreed));
    }
    KitState::Instance().Retire(device);
}

int HwSetUserFunction(CDxDevice* device, int number, DxUserFunction routine, int) noexcept
{
    if (!device || UsedAfterFree(device, "set user function") || number < 0 ||
        number >= portkit::detail::kRoutineSlots) {
        return 0;
    }
    device->routines[static_cast<std::size_t>(number)] = routine;
    return 1;
}

int HwLinkUserFunctions(CDxDevice* device, int, int) noexcept
{
    if (!device || UsedAfterFree(device, "link user functions") || !device->open) {
        return 0;
    }
    device->linked = true;
    return 1;
}

void DxCallUserFunction(CDxDevice* device, int number, const std::uint8_t* input,
                        std::uint32_t inputLength, std::uint8_t* output, std::uint32_t outputLength,
                        std::uint32_t* returned)
{
    if (!device) {
        throw CDxException("user-function call without a device");
    }
    if (UsedAfterFree(device, "user-function call")) {
        throw CDxException("user-function call on a freed device");
    }
    KitState& kit = KitState::Instance();
    kit.Refresh(false);
    if (!device->open || !device->started) {
        Refuse(device, number, "the device is not open and started");
    }
    if (number < 0 || number >= portkit::detail::kRoutineSlots || !device->linked ||
        !device->routines[static_cast<std::size_t>(number)]) {
        Refuse(device, number, "the routine is not linked");
    }
    if (number < 32 && (kit.FailingRoutines() >> number) & 1u) {
        Refuse(device, number, "the kit driver failed the call");
    }
    if (kit.HoldsRoutines()) {
        kit.Add(device->portIndex,
                PodEvent::Routine(PodEventKind::KitRoutineHeld, static_cast<std::uint8_t>(number),
                                  ::GetCurrentThreadId()));
        do {
            ::Sleep(2);
            kit.Refresh(false);
        } while (kit.HoldsRoutines());
    }
    std::uint32_t written = 0;
    std::uint8_t control = 0;
    {
        // One lock for the whole routine, as the kit's driver runs it at once.
        auto& port = *device->port;
        std::lock_guard hold(port.mutex);
        RoutineScope inRoutine(port);
        device->routines[static_cast<std::size_t>(number)](device, input, inputLength, output,
                                                           outputLength, &written);
        control = port.pod.Control();
    }
    if (returned) {
        *returned = written;
    }
    kit.Add(device->portIndex,
            PodEvent::Routine(PodEventKind::KitRoutineEnded, static_cast<std::uint8_t>(number),
                              inputLength, control));
}

// The register calls promise not to throw, and the pod's polling thread makes
// them every 2 ms: a failure below them (an allocation in the log, say) reads
// as an unopened port and writes nothing, instead of ending the process.
std::uint8_t DxReadPortRegister(CDxDevice* device, int index) noexcept
{
    try {
        if (!device || UsedAfterFree(device, "port read")) {
            return 0xFF;
        }
        if (!device->open || !device->port) {
            return 0xFF;
        }
        auto& port = *device->port;
        return OnPort(port, [&] {
            Count(port.accesses);
            if (index == zelmsim::lpt::Status) {
                Count(port.statusReads);
            }
            return port.pod.ReadRegister(index);
        });
    } catch (...) {
        return 0xFF;
    }
}

void DxWritePortRegister(CDxDevice* device, int index, std::uint8_t value) noexcept
{
    try {
        if (!device || UsedAfterFree(device, "port write")) {
            return;
        }
        if (!device->open || !device->port) {
            return;
        }
        auto& port = *device->port;
        OnPort(port, [&] {
            Count(port.accesses);
            port.pod.WriteRegister(index, value);
        });
    } catch (...) {
        // nothing written
    }
}
