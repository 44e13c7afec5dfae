// The parallel port as the pod device drives it: the port's registers and
// lines, and the five short port-level routines (byte and block handshakes
// with the pod, the FPGA's strobes) that the port kit runs in one call each.
#pragma once

#include <cstdint>

#include "portkit/PortKit.h"

namespace lptport {

// Port registers, by index from the port's base address.
constexpr int kData = 0;
constexpr int kStatus = 1;
constexpr int kControl = 2;

constexpr std::uint8_t kStatusReady = 0x80;     // the pod's handshake line
constexpr std::uint8_t kStatusInterrupt = 0x40; // the pod's interrupt line, active low
constexpr std::uint8_t kStatusNInit = 0x20;     // the FPGA's nINIT line
constexpr std::uint8_t kStatusDone = 0x08;      // the FPGA's done line

constexpr std::uint8_t kStrobeHigh = 6; // NDSTROBE levels, with bit 2 held set
constexpr std::uint8_t kStrobeLow = 4;

// The routines by the number the kit calls them under. Each answers two
// bytes: the byte read (the read routine) and 1 when a handshake timed out.
enum Routine : int {
    kStrobeByte = 0,
    kStrobeBlock = 1,
    kHandshakeWriteByte = 2,
    kHandshakeReadByte = 3,
    kHandshakeWriteBlock = 4,
};

// Sets the five routines on the kit device and links them.
void LinkRoutines(CDxDevice* device) noexcept;

// One strobe cycle of the FPGA's configuration clock.
void StrobeCycle(CDxDevice* device) noexcept;

} // namespace lptport
