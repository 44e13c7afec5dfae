// The parallel-port pod device over the port kit.
#include "LptPodDevice.h"

#include <iterator>
#include <string>

#include "PodLinkErrors.h"

namespace {

// Port registers, by index from the port's base address.
constexpr int kData = 0;
constexpr int kStatus = 1;
constexpr int kControl = 2;

// WaitWhileReady watches this bit for both handshake edges, so a transfer needs it to go low and
// then come back high.
constexpr std::uint8_t kStatusReady = 0x80;     // the pod's handshake line
constexpr std::uint8_t kStatusInterrupt = 0x40; // the pod's interrupt line, active low
constexpr std::uint8_t kStatusNInit = 0x20;     // the FPGA's nINIT line
constexpr std::uint8_t kStatusDone = 0x08;      // the FPGA's done line

constexpr std::uint8_t kStrobeHigh = 6; // NDSTROBE levels, with bit 2 held set
constexpr std::uint8_t kStrobeLow = 4;
constexpr std::uint8_t kWriteArm = 0x01;
constexpr std::uint8_t kWriteStrobe = 0x03;
constexpr std::uint8_t kReadStrobe = 0x22; // data direction in, and the strobe

constexpr int kWaitReads = 10000; // status reads before a handshake wait gives up
// With the 2 ms sleep after each failed read, 120 polls give nINIT roughly 240 ms or more to
// change.
constexpr int kNInitPolls = 120;
constexpr DWORD kNInitPollMs = 2;
constexpr int kStartupStrobes = 2000; // further strobes that may be needed for done
constexpr DWORD kPollPeriodMs = 2;

// Each value is the number under which Open registers a routine and also its index in kRoutines,
// so the two lists must keep the same order. Call and LoadFpga pick routines by these numbers.
enum Routine : int {
    kStrobeByte = 0,
    kStrobeBlock = 1,
    kHandshakeWriteByte = 2,
    kHandshakeReadByte = 3,
    kHandshakeWriteBlock = 4,
};

constexpr char kKitDeviceName[] = "DriverX_ParPort0";

// Reads status until bit 7 leaves the given level; false when the reads run out.
bool WaitWhileReady(CDxDevice* device, bool ready) noexcept
{
    // The limit counts reads, not time, so how long a wait lasts depends on how fast the port
    // answers.
    for (int i = 0; i < kWaitReads; ++i) {
        if (((DxReadPortRegister(device, kStatus) & kStatusReady) != 0) != ready) {
            return true;
        }
    }
    return false;
}

// The timeout flag goes into output[1], where Call looks for it. output[0] is left alone because
// only the read routine has a byte to hand back.
void Reply(std::uint8_t* output, std::uint32_t outputLength, std::uint32_t* returned,
           bool timedOut) noexcept
{
    if (output && outputLength >= 2) {
        output[1] = timedOut ? 1 : 0;
    }
    *returned = 2;
}

// One byte with the pod's handshake. With stopAtTimeout a failed wait ends
// the byte at once; either way the control register is left at rest.
bool HandshakeWrite(CDxDevice* device, std::uint8_t byte, bool stopAtTimeout) noexcept
{
    DxWritePortRegister(device, kData, byte);
    // The control levels are made by flipping bits of the value found here, so the other bits keep
    // their state. With rest 0x04 the register goes 0x05, 0x07, 0x05 and back to 0x04.
    const std::uint8_t rest = DxReadPortRegister(device, kControl);
    DxWritePortRegister(device, kControl, rest ^ kWriteArm);
    DxWritePortRegister(device, kControl, rest ^ kWriteStrobe);
    // True here means the ready bit was seen low, which is the pod's answer to the strobe. The
    // second wait is for the bit to go high again after the strobe is withdrawn.
    const bool taken = WaitWhileReady(device, true);
    // A block gives up here, while a single byte still runs the release phase. That byte is
    // reported as failed all the same, because both waits must succeed.
    if (!taken && stopAtTimeout) {
        DxWritePortRegister(device, kControl, rest);
        return false;
    }
    DxWritePortRegister(device, kControl, rest ^ kWriteArm);
    const bool released = WaitWhileReady(device, false);
    DxWritePortRegister(device, kControl, rest);
    return taken && released;
}

void StrobeCycle(CDxDevice* device) noexcept
{
    DxWritePortRegister(device, kControl, kStrobeHigh);
    DxWritePortRegister(device, kControl, kStrobeLow);
}

// Raw configuration strobe without a handshake: status is never read, so nothing can time out. The
// byte must be on the data lines before the strobe drops, which fixes the order of the three
// writes.
void StrobeByte(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                std::uint8_t*, std::uint32_t, std::uint32_t* returned)
{
    if (input && inputLength > 0) {
        DxWritePortRegister(device, kControl, kStrobeHigh);
        DxWritePortRegister(device, kData, input[0]);
        DxWritePortRegister(device, kControl, kStrobeLow);
    }
    *returned = 0;
}

void StrobeBlock(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                 std::uint8_t*, std::uint32_t, std::uint32_t* returned)
{
    for (std::uint32_t i = 0; input && i < inputLength; ++i) {
        DxWritePortRegister(device, kControl, kStrobeHigh);
        DxWritePortRegister(device, kData, input[i]);
        DxWritePortRegister(device, kControl, kStrobeLow);
    }
    *returned = 0;
}

// An empty input sends nothing and counts as success.
void HandshakeWriteByte(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                        std::uint8_t* output, std::uint32_t outputLength, std::uint32_t* returned)
{
    const bool done = inputLength > 0 && input ? HandshakeWrite(device, input[0], false) : true;
    Reply(output, outputLength, returned, !done);
}

// The byte has to be sampled while the read strobe is still applied, before the control register
// returns to rest. It is stored even when the pod did not answer, so only output[1] tells whether
// it is valid.
void HandshakeReadByte(CDxDevice* device, const std::uint8_t*, std::uint32_t, std::uint8_t* output,
                       std::uint32_t outputLength, std::uint32_t* returned)
{
    const std::uint8_t rest = DxReadPortRegister(device, kControl);
    DxWritePortRegister(device, kControl, rest ^ kReadStrobe);
    const bool answered = WaitWhileReady(device, true);
    if (output && outputLength >= 1) {
        output[0] = DxReadPortRegister(device, kData);
    }
    *returned = 1;
    DxWritePortRegister(device, kControl, rest);
    const bool released = WaitWhileReady(device, false);
    if (output && outputLength >= 2) {
        output[1] = answered && released ? 0 : 1;
        *returned = 2;
    }
}

// Stops at the first byte that fails. The bytes after it are not sent, and the reply does not say
// how many got through.
void HandshakeWriteBlock(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                         std::uint8_t* output, std::uint32_t outputLength, std::uint32_t* returned)
{
    bool done = true;
    for (std::uint32_t i = 0; input && i < inputLength && done; ++i) {
        done = HandshakeWrite(device, input[i], true);
    }
    Reply(output, outputLength, returned, !done);
}

// Indexed by Routine; Open registers each entry under its position.
constexpr DxUserFunction kRoutines[] = {StrobeByte, StrobeBlock, HandshakeWriteByte,
                                        HandshakeReadByte, HandshakeWriteBlock};

// Polls status until nINIT shows the level, sleeping between reads.
bool WaitForNInit(CDxDevice* device, bool high) noexcept
{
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

// Runs whenever kitDevice_ is reset while holding a device. The free comes last because the two
// calls before it still use the object.
void CLptPodDevice::KitDeviceCloser::operator()(CDxDevice* device) const noexcept
{
    DxStopDevice(device);
    DxCloseDevice(device);
    DxFreeDevice(device);
}

// The event is manual-reset, so once set it stays set for both waits in Poll until StartPolling
// resets it.
CLptPodDevice::CLptPodDevice() : stopEvent_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CLptPodDevice::~CLptPodDevice()
{
    // The thread must end before the lock is taken. Poll takes the same lock in every round, so
    // waiting for it with the lock held could hang forever.
    StopPolling();
    auto hold = HoldLock();
    kitDevice_.reset();
    open_ = false;
}

// Replaces whatever device was open before: polling stops, the old device is closed, then the new
// one is opened, started and given its routines. open_ becomes true only after the last of these
// steps.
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
    // The check comes after the teardown, so a bad index also closes the previous device.
    if (portIndex < 0 || portIndex > 2) {
        return false;
    }
    DxPrepareParallelPort(portIndex, 1);
    kitDevice_.reset(DxCreateDevice());
    std::string name = kKitDeviceName;
    // Moves the trailing digit of the name: index 0 keeps DriverX_ParPort0, index 2 gives
    // DriverX_ParPort2.
    name.back() = static_cast<char>(name.back() + portIndex);
    // The open is tried a second time before giving up.
    if (DxOpenDevice(kitDevice_.get(), name.c_str()) == 0 &&
        DxOpenDevice(kitDevice_.get(), name.c_str()) == 0) {
        return false; // the device object stays; transfers through it fail
    }
    // The lock is still held, so the new thread's first status read waits until Open has returned.
    StartPolling();
    if (!DxStartDevice(kitDevice_.get())) {
        return false;
    }
    for (int number = 0; number < static_cast<int>(std::size(kRoutines)); ++number) {
        HwSetUserFunction(kitDevice_.get(), number, kRoutines[number], 0);
    }
    HwLinkUserFunctions(kitDevice_.get(), 0, 0);
    open_ = true;
    return true;
}

// Common path of the three handshake transfers. The lock spans the whole routine, so the polling
// thread cannot touch the port in the middle of a byte. A kit exception and a timeout flagged in
// output[1] both become the caller's failure code; without a device object the answer is
// ICE_E_NOTOPEN.
HRESULT CLptPodDevice::Call(int routine, std::span<const std::uint8_t> input,
                            std::uint8_t* byteRead, HRESULT failure)
{
    auto hold = HoldLock();
    if (!kitDevice_) {
        return ICE_E_NOTOPEN;
    }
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

// Clears the FPGA, waits for nINIT to go low and then high, strobes the bitstream in and watches
// for done. An image shorter than kTrailingBytes is refused before the port is touched; one of
// exactly that length has an empty bulk part. The lock is held throughout, so other transfers wait
// until the load ends.
bool CLptPodDevice::LoadFpga(const std::uint8_t* data, std::uint32_t length)
{
    auto hold = HoldLock();
    if (!kitDevice_ || !data || length < kTrailingBytes) {
        return false;
    }
    CDxDevice* device = kitDevice_.get();
    try {
        DxWritePortRegister(device, kControl, 0); // clears the FPGA
        if (!WaitForNInit(device, false)) {
            return false;
        }
        // Raises bit 2, which the strobe levels also keep set; dropping it during the load would
        // repeat part of the clearing write above.
        DxWritePortRegister(device, kControl, kStrobeLow);
        if (!WaitForNInit(device, true)) {
            return false;
        }
        std::uint8_t output[2] = {};
        std::uint32_t returned = 0;
        const std::uint32_t bulk = length - kTrailingBytes;
        DxCallUserFunction(device, kStrobeBlock, data, bulk, output, sizeof output, &returned);
        // The trailing bytes one by one: done may rise before the last of them.
        bool done = false;
        for (std::uint32_t i = bulk; i < length && !done; ++i) {
            DxCallUserFunction(device, kStrobeByte, data + i, 1, output, sizeof output, &returned);
            done = DoneIsUp(device);
        }
        // Runs only if done is still low after the last byte. These cycles change the strobe alone
        // and leave the data lines as they are.
        for (int i = 0; i < kStartupStrobes && !done; ++i) {
            StrobeCycle(device);
            done = DoneIsUp(device);
        }
        // Two more cycles follow even when done is already up, and the result comes from a fresh
        // read after them, not from the loop's flag.
        StrobeCycle(device);
        StrobeCycle(device);
        return DoneIsUp(device);
    } catch (const CDxException&) {
        return false;
    }
}

void CLptPodDevice::StartPolling()
{
    ::ResetEvent(stopEvent_.get());
    pollingThread_.reset(::CreateThread(nullptr, 0, PollingThread, this, 0, nullptr));
}

// Waits without a limit, so the caller must not hold the device lock. Without a thread it returns
// at once, which lets Open and the destructor call it unconditionally.
void CLptPodDevice::StopPolling() noexcept
{
    if (!pollingThread_) {
        return;
    }
    ::SetEvent(stopEvent_.get());
    ::WaitForSingleObject(pollingThread_.get(), INFINITE);
    pollingThread_.reset();
}

DWORD WINAPI CLptPodDevice::PollingThread(void* self)
{
    static_cast<CLptPodDevice*>(self)->Poll();
    return 0;
}

// Samples the interrupt line about every 2 ms. The pause is a wait on the stop event, so a stop
// request cuts it short, and it happens outside the lock so that transfers can get in.
void CLptPodDevice::Poll()
{
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    while (::WaitForSingleObject(stopEvent_.get(), 0) == WAIT_TIMEOUT) {
        {
            auto hold = HoldLock();
            // The line is active low, so a clear bit 6 means an interrupt. The flag is only raised
            // here and never lowered, so a short pulse is remembered after the line goes back.
            if (kitDevice_ && !(DxReadPortRegister(kitDevice_.get(), kStatus) & kStatusInterrupt)) {
                interrupt_ = true;
            }
        }
        ::WaitForSingleObject(stopEvent_.get(), kPollPeriodMs);
    }
}
