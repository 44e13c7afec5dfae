// FPGA configuration as the pod's status lines show it.
#include "pod/PodFpga.h"

#include <utility>

namespace zelmsim {

namespace {
// Plays the FPGA's configuration sequence on two lines, nINIT and done. ProgramLine notes an edge,
// later StatusRead calls let nINIT follow it, and the rise of nINIT opens configuration; Strobe
// then compares the incoming bytes with the expected bitstream, and RiseDone ends the run. A run
// thus needs the program line low, status reads until nINIT falls, the line high, and reads until
// nINIT rises.
constexpr std::size_t kTrailingBytes = 20; // the PC sends these one by one, watching done
} // namespace

PodFpga::PodFpga(std::vector<std::uint8_t> expected, const PortLog& log)
    : expected_(std::move(expected)), log_(log)
{
}

void PodFpga::ProgramLine(bool high)
{
    if (high == programHigh_) {
        return;
    }
    programHigh_ = high;
    nInitDelay_ = faults_.nInitDelayReads;
    if (!high) {
        done_ = false;
        configuring_ = false;
        startupStrobesLeft_.reset();
        clocked_.clear();
        log_.Add(PodEventKind::FpgaCleared);
    }
}

void PodFpga::StatusRead()
{
    if (nInit_ == programHigh_) {
        return;
    }
    if (programHigh_ ? faults_.nInitNeverHigh : faults_.nInitNeverLow) {
        return;
    }
    // With a delay of 1, the first read counts down and the second moves the line.
    if (nInitDelay_ > 0) {
        --nInitDelay_;
        return;
    }
    SetNInit(programHigh_);
}

void PodFpga::SetNInit(bool high)
{
    if (high == nInit_) {
        return;
    }
    nInit_ = high;
    log_.Add(high ? PodEventKind::NInitHigh : PodEventKind::NInitLow);
    if (high && programHigh_) {
        configuring_ = true;
        clocked_.clear();
        matching_ = true;
    }
}

void PodFpga::RiseDone()
{
    done_ = true;
    configuring_ = false;
    startupStrobesLeft_.reset();
    log_.Add(PodEvent::Counted(PodEventKind::FpgaBytesClocked,
                               static_cast<std::uint32_t>(clocked_.size()),
                               static_cast<std::uint8_t>(clocked_ == expected_)));
    log_.Add(PodEventKind::FpgaDone);
    strobesAfterDone_ = 0;
}

void PodFpga::Strobe(std::uint8_t data)
{
    if (done_) {
        log_.Add(PodEvent::Counted(PodEventKind::StrobeAfterDone, ++strobesAfterDone_));
        return;
    }
    if (!configuring_ || faults_.doneNeverRises) {
        if (configuring_) {
            clocked_.push_back(data);
        }
        return;
    }
    if (startupStrobesLeft_) {
        // The whole bitstream is in; the FPGA wants a few more clocks to start.
        if (--*startupStrobesLeft_ == 0) {
            RiseDone();
        }
        return;
    }
    clocked_.push_back(data);
    const std::size_t n = clocked_.size();
    // One wrong byte, or an empty expected bitstream, keeps done low until nINIT rises again. The
    // size test must come before the index.
    matching_ = matching_ && n <= expected_.size() && expected_[n - 1] == data;
    if (!matching_) {
        return;
    }
    // With 100 expected bytes, doneEarlyAt 0 fires at n = 81 and 19 at n = 100.
    if (faults_.doneEarlyAt && expected_.size() >= kTrailingBytes &&
        n == expected_.size() - kTrailingBytes + 1 + *faults_.doneEarlyAt) {
        RiseDone();
    } else if (n == expected_.size()) {
        if (faults_.doneExtraStrobes == 0) {
            RiseDone();
        } else {
            // The bytes of these strobes are not stored, so the comparison in RiseDone still sees
            // the bitstream alone.
            startupStrobesLeft_ = faults_.doneExtraStrobes;
        }
    }
}

} // namespace zelmsim
