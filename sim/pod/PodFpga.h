// The pod's FPGA as the PC sees it: a program line that clears it, the nINIT
// line that follows the program line after some status reads, configuration
// bytes clocked in one per strobe, and the done line that rises when the
// expected bitstream has been clocked in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pod/PodEvent.h"
#include "pod/PodFaults.h"

namespace zelmsim {

class PodFpga {
public:
    // expected: the prepared bitstream (as the PC sends it) this pod accepts.
    PodFpga(std::vector<std::uint8_t> expected, const PortLog& log);

    void SetFaults(const PodFaults& faults) noexcept { faults_ = faults; }

    // The program line: low clears the FPGA, high lets it configure.
    void ProgramLine(bool high);
    // One strobe cycle: clocks in a configuration byte, or counts a strobe after done.
    void Strobe(std::uint8_t data);
    // Every read of the status register lets nINIT move towards the program
    // line's level, unless a knob holds it.
    void StatusRead();

    bool NInit() const noexcept { return nInit_; }
    bool Done() const noexcept { return done_; }
    const std::vector<std::uint8_t>& Clocked() const noexcept { return clocked_; }
    std::uint32_t StrobesAfterDone() const noexcept { return strobesAfterDone_; }

private:
    void SetNInit(bool high);
    void RiseDone();

    std::vector<std::uint8_t> expected_;
    const PortLog& log_;
    PodFaults faults_;
    bool programHigh_ = true;
    bool nInit_ = true;            // follows the program line, some status reads later
    std::uint32_t nInitDelay_ = 0; // status reads still to go before it does
    bool configuring_ = false;
    bool done_ = false;
    std::vector<std::uint8_t> clocked_;
    bool matching_ = true; // every byte clocked so far is the expected one
    std::optional<std::uint32_t> startupStrobesLeft_;
    std::uint32_t strobesAfterDone_ = 0;
};

} // namespace zelmsim
