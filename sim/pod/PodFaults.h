// Fault knobs of the simulated pod. Each one makes the pod misbehave the way
// a real pod or cable can, so that a test can show the link copes with it.
// All delays are counted in status-register reads, never in time.
#pragma once

#include <cstdint>
#include <optional>

namespace zelmsim {

struct PodFaults {
    // Handshake. The pod stops answering once it has taken this many bytes
    // since the knob was set (0: silent from the start; a stall, or a pod
    // unplugged in the middle of an operation).
    std::optional<std::uint32_t> silentAfterBytes;
    // Write strobes are answered, read strobes are not.
    bool readStrobesUnanswered = false;
    // Status reads before each edge of the handshake line shows (a slow pod).
    std::uint32_t ackDelayReads = 0;

    // Link test register 0x122.
    bool linkTestReads22 = false;                 // always reads 0x22
    std::optional<std::uint8_t> linkTestStuckBit; // this bit (0-7) is stuck ...
    bool linkTestStuckHigh = false;               // ... at 1 rather than at 0

    // FPGA configuration.
    std::uint32_t nInitDelayReads = 1; // status reads before nINIT follows the program line
    bool nInitNeverLow = false;
    bool nInitNeverHigh = false;
    bool doneNeverRises = false;
    // Done rises early, at this byte (0-19) of the last 20 of the bitstream.
    std::optional<std::uint32_t> doneEarlyAt;
    // Done rises only after this many further strobes past the last byte.
    std::uint32_t doneExtraStrobes = 0;

    // The pod's interrupt line (status bit 6) held low, that is asserted.
    bool interruptLow = false;

    bool operator==(const PodFaults&) const = default;
};

} // namespace zelmsim
