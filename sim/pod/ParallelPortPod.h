// The parallel-port front end of the simulated pod: the three port registers
// (0 data, 1 status, 2 control) as the PC's port kit reads and writes them.
//
// Status: bit 7 handshake line (set: ready), bit 6 interrupt line (low:
// asserted), bit 5 nINIT, bit 3 done. Control: bit 2 is the FPGA's program
// line; a strobe cycle (6, then 4) clocks the data register into the FPGA.
// Once done is up, handshakes are decoded against the control value at rest:
// bits 0 and 1 changed is a write strobe (the pod latches the data register
// and drops bit 7 until bit 1 returns), bits 5 and 1 changed is a read strobe
// (the pod drives the pending read byte and drops bit 7 until control is back
// at rest). Bytes written by handshake are command records.
//
// Not thread-safe: the port kit serialises the accesses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pod/CommandRecordParser.h"
#include "pod/PodEvent.h"
#include "pod/PodFaults.h"
#include "pod/PodFpga.h"
#include "pod/PodModel.h"

namespace zelmsim {

namespace lpt {
constexpr int Data = 0;
constexpr int Status = 1;
constexpr int Control = 2;

constexpr std::uint8_t StatusReady = 0x80;
constexpr std::uint8_t StatusInterrupt = 0x40; // low: asserted
constexpr std::uint8_t StatusNInit = 0x20;
constexpr std::uint8_t StatusDone = 0x08;

constexpr std::uint8_t ControlProgram = 0x04;
constexpr std::uint8_t ControlDirectionIn = 0x20;
} // namespace lpt

class ParallelPortPod {
public:
    // port: the port index for the log; expectedBitstream: the prepared
    // bitstream this pod's FPGA accepts.
    ParallelPortPod(int port, std::vector<std::uint8_t> expectedBitstream, EventLog& log);
    ParallelPortPod(const ParallelPortPod&) = delete;
    ParallelPortPod& operator=(const ParallelPortPod&) = delete;

    std::uint8_t ReadRegister(int index);
    void WriteRegister(int index, std::uint8_t value);

    void SetFaults(const PodFaults& faults);
    const PodFaults& Faults() const noexcept { return faults_; }

    PodModel& Model() noexcept { return model_; }
    const PodFpga& Fpga() const noexcept { return fpga_; }
    std::uint8_t Control() const noexcept { return control_; }
    // The control value the pod decodes handshakes against.
    std::uint8_t RestControl() const noexcept { return rest_; }

private:
    enum class Phase { Idle, WriteArmed, WriteStrobed, WriteReleased, ReadStrobed };

    std::uint8_t ReadStatus();
    std::uint8_t ReadData() const noexcept;
    void WriteControl(std::uint8_t value);
    void Handshake(std::uint8_t value);
    void WriteStrobe();
    void ReadStrobe();
    void ScheduleReady(bool ready);
    bool Silent() const noexcept;

    PortLog log_;
    PodFaults faults_;
    PodModel model_;
    PodFpga fpga_;
    CommandRecordParser parser_;

    std::uint8_t data_ = 0;
    std::uint8_t control_ = lpt::ControlProgram;
    std::uint8_t rest_ = lpt::ControlProgram;
    Phase phase_ = Phase::Idle;
    bool answered_ = false;      // the current strobe was answered
    std::uint8_t driven_ = 0xFF; // byte the pod drives in a read strobe
    bool ready_ = true;          // status bit 7
    std::optional<bool> readyPending_;
    std::uint32_t readyDelay_ = 0;
    std::uint64_t bytesTaken_ = 0; // since the silence knob was last set
};

} // namespace zelmsim
