// The simulated side of the device-access table: the calls of Win32 the pod
// link makes on USB devices (interface lists, open and close, overlapped
// I/O controls, reads and writes, device-change notices), answered by the
// pods on the kernel host with exactly Win32's semantics: a request the
// driver completes at once answers TRUE with the event set, one it pends
// FALSE with ERROR_IO_PENDING and the event set when it is done, one that
// fails at once FALSE with its error and no completion; statuses map to
// errors as the platform maps them (RtlNtStatusToDosError).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "PodBench.h"
#include "deviceaccess/DeviceAccessTable.h"

namespace usbsim {

class SimulatedDeviceAccess {
public:
    // systemRoot: see PodBench.
    explicit SimulatedDeviceAccess(const std::wstring& systemRoot);
    ~SimulatedDeviceAccess();
    SimulatedDeviceAccess(const SimulatedDeviceAccess&) = delete;
    SimulatedDeviceAccess& operator=(const SimulatedDeviceAccess&) = delete;

    // Its calls, with itself as their context.
    const DeviceAccessTable& Table() const noexcept;
    PodBench& Bench() noexcept;
    // The time during which the simulated driver and pods, standing in for
    // the system and the device, had the host's work in hand: a call of the
    // table running, or a request it answered pending not yet completed.
    double BusySeconds() const noexcept;
    // Runs before each interface listing and each open, so that a pod
    // opened right after a knob or chip changed in the setting has it.
    void BeforeLooking(std::function<void()> catchUp);
    // Waits until the arrival and removal notices posted so far have been
    // sent to their windows (false when `timeoutMs` passed first).
    bool WaitForNotices(DWORD timeoutMs);
    // A thread of the process is ending: as the I/O manager does, the
    // requests it left pending are cancelled and waited for.
    void EndThread(DWORD thread);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace usbsim
