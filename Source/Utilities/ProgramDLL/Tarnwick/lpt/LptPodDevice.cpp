// The parallel-port pod device over the port kit: its lifecycle, the calls
// of its port routines, the FPGA load and the interrupt polling.
#include "LptPodDevice.h"

#include <string>

#include "LptPortRoutines.h"
#include "PodLinkErrors.h"

using namespace lptport;

namespace {

// Drives one parallel port through the port kit and guards it with one re-entrant lock. Open
// creates and starts the kit device, links the port routines and starts a thread that samples the
// interrupt line. The handshake transfers go through Call, while LoadFpga mixes direct register
// access with the strobe routines. The lock keeps the thread's status reads out of running
// transfers and loads. Because the thread takes the lock itself, it has to be stopped before the
// lock is taken to replace or free the device.
constexpr int kNInitPolls = 120;
constexpr DWORD kNInitPollMs = 2;
constexpr int kStartupStrobes = 2000; // further strobes that may be needed for done
constexpr DWORD kPollPeriodMs = 2;

constexpr char kKitDeviceName[] = "DriverX_ParPort0";

// Polls status until nINIT shows the level, sleeping between reads.
bool WaitForNInit(CDxDevice* device, bool high) noexcept
{
    // With 120 reads and a 2 ms sleep after each miss, the wait gives up after roughly 240 ms, or
    // later where Sleep runs longer.
    for (int i = 0; i < kNInitPolls; ++i) {
        if (((DxReadPortRegister(device, kStatus) & kStatusNInit) != 0) == high) {
            return true;
        }
        ::Sleep(kNInitPollMs);
    }
    return false;
}

bool DoneIsUp(CDxDevice* device) noexcept
{
    return (DxReadPortRegister(device, kStatus) & kStatusDone) != 0;
}

} // namespace

void CLptPodDevice::KitDeviceCloser::operator()(CDxDevice* device) const noexcept
{
    // The unique_ptr calls this for a non-null device only, so no check is needed here.
    DxStopDevice(device);
    DxCloseDevice(device);
    DxFreeDevice(device);
}

// The event is manual-reset and starts unset. Once set it stays set, so the polling thread sees it
// in whichever of its two waits comes next.
CLptPodDevice::CLptPodDevice() : stopEvent_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CLptPodDevice::~CLptPodDevice()
{
    // Taking the lock first could deadlock: StopPolling waits without a time limit for a thread
    // that may itself be waiting for the lock.
    StopPolling();
    auto hold = HoldLock();
    kitDevice_.reset();
    open_ = false;
}

bool CLptPodDevice::Open(int portIndex)
{
    if (!DxIsDriverInstalled()) {
        DxInstallDriver(); // its outcome does not matter: the open below tells
    }
    // The previous device's polling thread ends before that device goes.
    StopPolling();
    auto hold = HoldLock();
    kitDevice_.reset();
    open_ = false;
    if (portIndex < 0 || portIndex > 2) {
        failure_ = "no such parallel port";
        return false;
    }
    DxPrepareParallelPort(portIndex, 1);
    kitDevice_.reset(DxCreateDevice());
    std::string name = kKitDeviceName;
    // The name ends in '0', so adding the index changes just that digit: index 2 gives
    // "DriverX_ParPort2".
    name.back() = static_cast<char>(name.back() + portIndex);
    // A result of 0 means not opened. The open is tried a second time, and only two such results
    // in a row count as a failure.
    if (DxOpenDevice(kitDevice_.get(), name.c_str()) == 0 &&
        DxOpenDevice(kitDevice_.get(), name.c_str()) == 0) {
        // The device object stays; transfers through it fail.
        failure_ = "no pod answers: the port kit cannot open the port";
        return false;
    }
    // The lock is still held here, so the new thread's first status read waits until Open has
    // returned.
    StartPolling();
    if (!DxStartDevice(kitDevice_.get())) {
        failure_ = "the port kit cannot start the port's device";
        return false;
    }
    LinkRoutines(kitDevice_.get());
    open_ = true;
    failure_ = "";
    return true;
}

HRESULT CLptPodDevice::Call(int routine, std::span<const std::uint8_t> input,
                            std::uint8_t* byteRead, HRESULT failure)
{
    auto hold = HoldLock();
    if (!kitDevice_) {
        return ICE_E_NOTOPEN;
    }
    // Starts as zeros, so a routine that writes no reply reads as byte 0 without a timeout.
    std::uint8_t output[2] = {0, 0};
    std::uint32_t returned = 0;
    try {
        DxCallUserFunction(kitDevice_.get(), routine, input.data(),
                           static_cast<std::uint32_t>(input.size()), output, sizeof output,
                           &returned);
    } catch (const CDxException&) {
        if (byteRead) {
            *byteRead = 0;
        }
        return failure;
    }
    if (byteRead) {
        *byteRead = output[0];
    }
    // Byte 1 is the routine's timeout mark. After a timeout the byte read has still been passed
    // out above, so callers must go by the result and not by the byte.
    return output[1] != 0 ? failure : S_OK;
}

HRESULT CLptPodDevice::WriteBlock(std::span<const std::uint8_t> bytes)
{
    return Call(kHandshakeWriteBlock, bytes, nullptr, ICE_E_WRITEFAILED);
}

HRESULT CLptPodDevice::ReadByte(std::uint8_t& byte)
{
    return Call(kHandshakeReadByte, {}, &byte, ICE_E_READFAILED);
}

HRESULT CLptPodDevice::WriteByte(std::uint8_t byte)
{
    return Call(kHandshakeWriteByte, std::span(&byte, 1), nullptr, ICE_E_WRITEFAILED);
}

bool CLptPodDevice::LoadFpga(const std::uint8_t* data, std::uint32_t length)
{
    auto hold = HoldLock();
    if (!kitDevice_) {
        failure_ = "the port is not open";
        return false;
    }
    if (!data || length < kTrailingBytes) {
        failure_ = "the FPGA bitstream is shorter than 20 bytes";
        return false;
    }
    CDxDevice* device = kitDevice_.get();
    try {
        DxWritePortRegister(device, kControl, 0); // clears the FPGA
        if (!WaitForNInit(device, false)) {
            failure_ = "no pod answers: the FPGA's nINIT line does not follow the program line";
            return false;
        }
        DxWritePortRegister(device, kControl, kStrobeLow);
        if (!WaitForNInit(device, true)) {
            failure_ = "the pod's FPGA did not get ready for its bitstream (nINIT stays low)";
            return false;
        }
        std::uint8_t output[2] = {};
        std::uint32_t returned = 0;
        // For 100 bytes the block call takes bytes 0 to 79 and the loop below 80 to 99. At the
        // minimum of 20 the bulk is 0 and all bytes go one by one.
        const std::uint32_t bulk = length - kTrailingBytes;
        DxCallUserFunction(device, kStrobeBlock, data, bulk, output, sizeof output, &returned);
        // The trailing bytes one by one: done may rise before the last of them.
        bool done = false;
        for (std::uint32_t i = bulk; i < length && !done; ++i) {
            DxCallUserFunction(device, kStrobeByte, data + i, 1, output, sizeof output, &returned);
            done = DoneIsUp(device);
        }
        // These cycles send no new data. They stop as soon as done rises, or after 2000.
        for (int i = 0; i < kStartupStrobes && !done; ++i) {
            StrobeCycle(device);
            done = DoneIsUp(device);
        }
        StrobeCycle(device);
        StrobeCycle(device);
        // Two more cycles have run in either case, and this last reading alone decides the result.
        done = DoneIsUp(device);
        failure_ = done ? "" : "the pod's FPGA is not configured: its done line never rose";
        return done;
    } catch (const CDxException&) {
        failure_ = "the port kit failed while the FPGA was loaded";
        return false;
    }
}

void CLptPodDevice::StartPolling()
{
    ::ResetEvent(stopEvent_.Get());
    // The event has to be reset before this, as one left set by an earlier StopPolling would end
    // the new thread at once. The thread gets a bare `this`, so it must end before the object
    // does.
    pollingThread_.Reset(::CreateThread(nullptr, 0, PollingThread, this, 0, nullptr));
}

void CLptPodDevice::StopPolling() noexcept
{
    // No thread runs before the first Open or after an earlier stop, which makes repeated calls
    // harmless.
    if (!pollingThread_) {
        return;
    }
    ::SetEvent(stopEvent_.Get());
    ::WaitForSingleObject(pollingThread_.Get(), INFINITE);
    pollingThread_.Reset();
}

DWORD WINAPI CLptPodDevice::PollingThread(void* self)
{
    static_cast<CLptPodDevice*>(self)->Poll();
    return 0;
}

void CLptPodDevice::Poll()
{
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    // A timeout of 0 tests the event without blocking. The wait at the end of the loop is the
    // pause between polls, and setting the event cuts it short.
    while (::WaitForSingleObject(stopEvent_.Get(), 0) == WAIT_TIMEOUT) {
        {
            auto hold = HoldLock();
            // A clear bit means the line is asserted. The flag then stays set until
            // ClearInterruptFlag, and a line that is still low sets it again at the next poll.
            if (kitDevice_ && !(DxReadPortRegister(kitDevice_.get(), kStatus) & kStatusInterrupt)) {
                interrupt_ = true;
            }
        }
        ::WaitForSingleObject(stopEvent_.Get(), kPollPeriodMs);
    }
}
