// The hardware layer under the parallel-port transport: opens the port kit's
// device for one parallel port, has the kit run five short port-level
// routines (byte and block handshakes, FPGA strobes) in one call each, loads
// the pod's FPGA and keeps the interrupt flag that a polling thread sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <windows.h>

#include "portkit/PortKit.h"
#include "winsupport/CriticalSection.h"
#include "winsupport/UniqueHandle.h"

class CLptPodDevice {
public:
    CLptPodDevice();
    // Ends the polling thread before the kit device is stopped, closed and freed.
    ~CLptPodDevice();
    CLptPodDevice(const CLptPodDevice&) = delete;
    CLptPodDevice& operator=(const CLptPodDevice&) = delete;

    // Opens port index 0-2 ("DriverX_ParPort0" to "2"); true when the port is
    // open and the routines are linked. Replaces a device opened before.
    bool Open(int portIndex);
    bool IsOpen() const noexcept { return open_; }

    // Handshake transfers: S_OK, ICE_E_NOTOPEN without a kit device, else
    // ICE_E_WRITEFAILED (writes) or ICE_E_READFAILED (the read).
    HRESULT WriteBlock(std::span<const std::uint8_t> bytes);
    HRESULT ReadByte(std::uint8_t& byte);
    HRESULT WriteByte(std::uint8_t byte);

    // Configures the pod's FPGA with a prepared bitstream of at least 20
    // bytes; true when the FPGA reports done.
    bool LoadFpga(const std::uint8_t* data, std::uint32_t length);

    // Why the last Open or LoadFpga failed, for the user; empty after a success.
    const char* Failure() const noexcept { return failure_; }

    bool TestInterruptFlag() const noexcept { return interrupt_; }
    void ClearInterruptFlag() noexcept { interrupt_ = false; }

    // The device lock, for a caller that makes several transfers one
    // operation. It is re-entrant: the transfers take it again.
    [[nodiscard]] winsupport::CriticalSectionLock HoldLock() noexcept
    {
        return winsupport::CriticalSectionLock(lock_);
    }

    static constexpr std::uint32_t kTrailingBytes = 20;

private:
    struct KitDeviceCloser {
        void operator()(CDxDevice* device) const noexcept;
    };

    HRESULT Call(int routine, std::span<const std::uint8_t> input, std::uint8_t* byteRead,
                 HRESULT failure);
    void StartPolling();
    // Must not be called holding the lock: the polling thread takes it.
    void StopPolling() noexcept;
    void Poll();
    static DWORD WINAPI PollingThread(void* self);

    std::unique_ptr<CDxDevice, KitDeviceCloser> kitDevice_;
    winsupport::CriticalSection lock_;
    bool open_ = false;
    std::atomic<const char*> failure_{""};
    std::atomic<bool> interrupt_{false};
    winsupport::UniqueKernelHandle stopEvent_; // set: the polling thread ends
    winsupport::UniqueKernelHandle pollingThread_;
};
