// Port registers, FPGA strobes and the byte handshake of the parallel-port pod.
#include "pod/ParallelPortPod.h"

#include <utility>

namespace zelmsim {

namespace {
// Plays the pod's side of the parallel port. Control writes are sorted in order: a program line
// change restarts everything, a 6-to-4 cycle clocks the FPGA, and the rest goes to the Handshake
// state machine. An answered write strobe feeds the data register to the command parser, and an
// answered read strobe drives the byte the parser holds pending. Both acknowledge through
// ScheduleReady, whose result the PC sees by polling the status register.
constexpr std::uint8_t kLines = 0x3F; // control bits the pod sees
// These masks are differences from the resting level, not register values. With rest at 0x04, a
// write strobe is 0x07 and a read strobe 0x26.
constexpr std::uint8_t kWriteStrobe = 0x03;
constexpr std::uint8_t kWriteArm = 0x01;
constexpr std::uint8_t kReadStrobe = 0x22;
constexpr std::uint8_t kStrobeHigh = 0x06; // strobe cycle: 6, then 4
constexpr std::uint8_t kStrobeLow = 0x04;
} // namespace

ParallelPortPod::ParallelPortPod(int port, std::vector<std::uint8_t> expectedBitstream,
                                 EventLog& log)
    : log_(log, port), fpga_(std::move(expectedBitstream), log_), parser_(model_, log_)
{
    fpga_.SetFaults(faults_);
    model_.SetFaults(faults_);
}

void ParallelPortPod::SetFaults(const PodFaults& faults)
{
    // The count restarts only when this knob changes, so setting another fault does not give a
    // silent pod new bytes.
    if (faults.silentAfterBytes != faults_.silentAfterBytes) {
        bytesTaken_ = 0;
    }
    faults_ = faults;
    fpga_.SetFaults(faults_);
    model_.SetFaults(faults_);
}

std::uint8_t ParallelPortPod::ReadRegister(int index)
{
    switch (index) {
    case lpt::Data:
        return ReadData();
    case lpt::Status:
        return ReadStatus();
    case lpt::Control:
        return control_;
    default:
        return 0xFF;
    }
}

void ParallelPortPod::WriteRegister(int index, std::uint8_t value)
{
    if (index == lpt::Data) {
        data_ = value;
    } else if (index == lpt::Control) {
        WriteControl(value);
    }
}

std::uint8_t ParallelPortPod::ReadData() const noexcept
{
    // An unanswered read strobe drives nothing, so the PC falls through to the floating level.
    if (phase_ == Phase::ReadStrobed && answered_) {
        return driven_;
    }
    // With the direction set to input and nobody driving, the lines float high.
    return (control_ & lpt::ControlDirectionIn) ? 0xFF : data_;
}

std::uint8_t ParallelPortPod::ReadStatus()
{
    // The FPGA hears of the read before its lines are sampled below, so a change it makes on a
    // read shows in this same status.
    fpga_.StatusRead();
    if (readyPending_) {
        // With a delay of 2, two status reads still show the old level and the third shows the new
        // one.
        if (readyDelay_ > 0) {
            --readyDelay_;
        } else {
            ready_ = *std::exchange(readyPending_, {});
        }
    }
    std::uint8_t status = 0;
    status |= ready_ ? lpt::StatusReady : 0;
    status |= faults_.interruptLow ? 0 : lpt::StatusInterrupt;
    status |= fpga_.NInit() ? lpt::StatusNInit : 0;
    status |= fpga_.Done() ? lpt::StatusDone : 0;
    return status;
}

void ParallelPortPod::ScheduleReady(bool ready)
{
    // Without a delay, a change still waiting must go too, or a later status read would apply it
    // over this one.
    if (faults_.ackDelayReads == 0) {
        ready_ = ready;
        readyPending_.reset();
        return;
    }
    readyPending_ = ready;
    readyDelay_ = faults_.ackDelayReads;
}

bool ParallelPortPod::Silent() const noexcept
{
    // A limit of 3 takes three bytes and then ignores strobes; 0 is silent from the start, and no
    // value means never.
    return faults_.silentAfterBytes && bytesTaken_ >= *faults_.silentAfterBytes;
}

void ParallelPortPod::WriteControl(std::uint8_t value)
{
    const std::uint8_t old = control_;
    control_ = value;
    // Either edge of the program line abandons the handshake, makes this value the new rest and
    // shows ready at once, without the delay. Only the falling edge drops the parser's partial
    // record.
    if ((old ^ value) & lpt::ControlProgram) {
        const bool high = (value & lpt::ControlProgram) != 0;
        fpga_.ProgramLine(high);
        if (!high) {
            parser_.Reset();
        }
        phase_ = Phase::Idle;
        rest_ = value;
        ready_ = true;
        readyPending_.reset();
        return;
    }
    // The step to 6 has already passed through Handshake, which from rest 4 took it as a new
    // resting level. Setting the rest back to 4 here keeps later handshakes decodable.
    if ((old & kLines) == kStrobeHigh && (value & kLines) == kStrobeLow) {
        fpga_.Strobe(data_);
        phase_ = Phase::Idle;
        rest_ = value;
        return;
    }
    Handshake(value);
}

void ParallelPortPod::Handshake(std::uint8_t value)
{
    // Compared with the rest, not with the previous write, so the PC may reach a strobe in one
    // write or through the arm step.
    const std::uint8_t change = (value ^ rest_) & kLines;
    switch (phase_) {
    case Phase::Idle:
        if (change == kWriteArm) {
            phase_ = Phase::WriteArmed;
        } else if (change == kWriteStrobe) {
            WriteStrobe();
        } else if (change == kReadStrobe) {
            ReadStrobe();
        } else if (change != 0) {
            rest_ = value; // the PC chose a new resting level
        }
        break;
    case Phase::WriteArmed:
        if (change == kWriteStrobe) {
            WriteStrobe();
        } else if (change == 0) {
            phase_ = Phase::Idle;
        } else if (change != kWriteArm) {
            phase_ = Phase::Idle;
            rest_ = value;
        }
        break;
    case Phase::WriteStrobed:
        // Bit 1 back (or the PC gave up and went straight to rest): release.
        if (change == kWriteArm || change == 0) {
            phase_ = change == 0 ? Phase::Idle : Phase::WriteReleased;
            // An unanswered strobe never lowered the ready line, so there is nothing to raise.
            if (answered_) {
                ScheduleReady(true);
            }
        }
        break;
    case Phase::WriteReleased:
        if (change == 0) {
            phase_ = Phase::Idle;
        }
        break;
    case Phase::ReadStrobed:
        // Unlike a write, a read is released only when all lines are back at rest, so the byte
        // stays driven until then.
        if (change == 0) {
            phase_ = Phase::Idle;
            if (answered_) {
                ScheduleReady(true);
            }
        }
        break;
    }
}

void ParallelPortPod::WriteStrobe()
{
    phase_ = Phase::WriteStrobed;
    // Cleared before the early returns, so an ignored strobe leaves the ready line alone and the
    // PC sees no acknowledgement.
    answered_ = false;
    if (!fpga_.Done()) {
        log_.Add(PodEventKind::HandshakeBeforeDone);
        return;
    }
    if (Silent()) {
        return;
    }
    answered_ = true;
    ++bytesTaken_;
    // The parser runs before the ready line drops, so a PC that sees the acknowledgement of a
    // record's last byte finds the record applied.
    parser_.Byte(data_);
    ScheduleReady(false);
}

void ParallelPortPod::ReadStrobe()
{
    phase_ = Phase::ReadStrobed;
    answered_ = false;
    if (!fpga_.Done()) {
        log_.Add(PodEventKind::HandshakeBeforeDone);
        return;
    }
    if (Silent() || faults_.readStrobesUnanswered) {
        return;
    }
    answered_ = true;
    // Taking the byte empties the parser, so a second read strobe without a new read record gets
    // 0xFF and a log entry.
    if (auto byte = parser_.TakePendingRead()) {
        driven_ = *byte;
    } else {
        log_.Add(PodEventKind::ReadStrobeWithoutPendingRead);
        driven_ = 0xFF;
    }
    ScheduleReady(false);
}

} // namespace zelmsim
