// The parallel-port pod's port-level routines, run by the port kit.
#include "LptPortRoutines.h"

#include <iterator>

namespace lptport {
namespace {

// Moves bytes to and from the pod by toggling control lines and watching status bit 7, and clocks
// bytes into the FPGA by strobe alone. LinkRoutines registers the five routines with the kit,
// which then runs each by its number. The handshake routines put a timeout mark in output byte 1,
// while the strobe routines return no bytes. A handshake restores the control value it found, so
// the next one starts from the same rest level.
constexpr std::uint8_t kWriteArm = 0x01;
constexpr std::uint8_t kWriteStrobe = 0x03;
constexpr std::uint8_t kReadStrobe = 0x22; // data direction in, and the strobe

constexpr int kWaitReads = 10000; // status reads before a handshake wait gives up

// Reads status until bit 7 leaves the given level; false when the reads run out.
bool WaitWhileReady(CDxDevice* device, bool ready) noexcept
{
    // There is no sleep between reads, so the limit is a count and its length in time depends on
    // how fast the port is read.
    for (int i = 0; i < kWaitReads; ++i) {
        if (((DxReadPortRegister(device, kStatus) & kStatusReady) != 0) != ready) {
            return true;
        }
    }
    return false;
}

void Reply(std::uint8_t* output, std::uint32_t outputLength, std::uint32_t* returned,
           bool timedOut) noexcept
{
    // Byte 0 is left alone, since a write has no data to return.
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
    // The lines are toggled relative to the value found. If control reads 0x04, it goes to 0x05,
    // 0x07, back to 0x05 and finally to 0x04 again.
    const std::uint8_t rest = DxReadPortRegister(device, kControl);
    DxWritePortRegister(device, kControl, rest ^ kWriteArm);
    DxWritePortRegister(device, kControl, rest ^ kWriteStrobe);
    const bool taken = WaitWhileReady(device, true);
    // Without stopAtTimeout the release phase still runs after a failed wait, but the result stays
    // false because both waits must succeed.
    if (!taken && stopAtTimeout) {
        DxWritePortRegister(device, kControl, rest);
        return false;
    }
    DxWritePortRegister(device, kControl, rest ^ kWriteArm);
    const bool released = WaitWhileReady(device, false);
    DxWritePortRegister(device, kControl, rest);
    return taken && released;
}

void StrobeByte(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                std::uint8_t*, std::uint32_t, std::uint32_t* returned)
{
    if (input && inputLength > 0) {
        // The data changes while the strobe level is high, so the byte is already on the lines
        // when the strobe goes low.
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

void HandshakeWriteByte(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                        std::uint8_t* output, std::uint32_t outputLength, std::uint32_t* returned)
{
    // Empty input touches no register and counts as done.
    const bool done = inputLength > 0 && input ? HandshakeWrite(device, input[0], false) : true;
    Reply(output, outputLength, returned, !done);
}

void HandshakeReadByte(CDxDevice* device, const std::uint8_t*, std::uint32_t, std::uint8_t* output,
                       std::uint32_t outputLength, std::uint32_t* returned)
{
    const std::uint8_t rest = DxReadPortRegister(device, kControl);
    DxWritePortRegister(device, kControl, rest ^ kReadStrobe);
    const bool answered = WaitWhileReady(device, true);
    if (output && outputLength >= 1) {
        // The byte has to be read before control goes back to rest, because that write also ends
        // the inward data direction. It is read even if the pod did not answer, and byte 1 then
        // marks it as not valid.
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

void HandshakeWriteBlock(CDxDevice* device, const std::uint8_t* input, std::uint32_t inputLength,
                         std::uint8_t* output, std::uint32_t outputLength, std::uint32_t* returned)
{
    bool done = true;
    // The first byte that times out ends the block and the rest is not sent. The reply tells that
    // it failed, not how far it got. An empty block succeeds.
    for (std::uint32_t i = 0; input && i < inputLength && done; ++i) {
        done = HandshakeWrite(device, input[i], true);
    }
    Reply(output, outputLength, returned, !done);
}

// In the order of Routine.
constexpr DxUserFunction kRoutines[] = {StrobeByte, StrobeBlock, HandshakeWriteByte,
                                        HandshakeReadByte, HandshakeWriteBlock};

} // namespace

void LinkRoutines(CDxDevice* device) noexcept
{
    // The array index becomes the routine's number, so kRoutines and the Routine enum must change
    // together. Otherwise a call would run a different routine.
    for (int number = 0; number < static_cast<int>(std::size(kRoutines)); ++number) {
        HwSetUserFunction(device, number, kRoutines[number], 0);
    }
    HwLinkUserFunctions(device, 0, 0);
}

void StrobeCycle(CDxDevice* device) noexcept
{
    // The data register is not written, so the lines keep the last byte during the cycle.
    DxWritePortRegister(device, kControl, kStrobeHigh);
    DxWritePortRegister(device, kControl, kStrobeLow);
}

} // namespace lptport
