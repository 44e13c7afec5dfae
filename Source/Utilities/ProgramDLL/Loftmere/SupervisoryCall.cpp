// The supervisory call: its command sequence, the status poll within the
// call's time budget, and the halt after it.
#include "SupervisoryCall.h"

#include <chrono>
#include <vector>

#include "CallClock.h"
#include "IceCommandRecord.h"
#include "IceHighWayProxy.h"
#include "PodAddressMap.h"

namespace {

constexpr int kMinimumPolls = 1000;
constexpr std::chrono::milliseconds kFirstPollDelay{5};
constexpr std::chrono::milliseconds kPollDelay{1};

// Room for the 23 records of a call, reserved once.
constexpr std::size_t kReservedRecords = 30;
constexpr std::uint16_t kRegisterAddresses[] = {0xF0, 0xF4, 0xF5, 0xF6, 0xF7};
constexpr std::uint16_t kEntryBytes = 5; // code memory 0-4 hold 0x30 for a call

// The call's sequence: halt, parameter block, register block, the entry into
// the supervisory program, run.
ByteVector CallSequence(const SupervisoryRegisterBlock& registers,
                        const SupervisoryParameterBlock& parameters)
{
    ByteVector sequence;
    sequence.reserve(kReservedRecords * IceCommandRecord::kSize);
    QueueWriteRecord(sequence, PodSpace::Target, TargetRegister::Control, TargetValue::Halt);
    for (std::uint16_t i = 0; i < parameters.size(); ++i) {
        QueueWriteRecord(sequence, PodSpace::TargetRam,
                         static_cast<std::uint16_t>(SupervisoryParameterAddress + i),
                         parameters[i]);
    }
    for (std::size_t i = 0; i < registers.size(); ++i) {
        QueueWriteRecord(sequence, PodSpace::Target, kRegisterAddresses[i], registers[i]);
    }
    QueueWriteRecord(sequence, PodSpace::Target, 0x00F8, 0x00);
    QueueWriteRecord(sequence, PodSpace::Target, 0x00F9, 0x30);
    QueueWriteRecord(sequence, PodSpace::Target, 0x00FA, 0x40);
    for (std::uint16_t i = 0; i < kEntryBytes; ++i) {
        QueueWriteRecord(sequence, PodSpace::CodeMemory, i, 0x30);
    }
    QueueWriteRecord(sequence, PodSpace::Target, TargetRegister::Control, TargetValue::Run);
    return sequence;
}

} // namespace

HRESULT RunSupervisoryCallOn(IceHighWayProxy& link, CallClock& clock,
                             const SupervisoryRegisterBlock& registers,
                             const SupervisoryParameterBlock& parameters, unsigned long budgetMs)
{
    auto halt = HaltTargetOnExit(link);
    link.WriteCmdSequence(CallSequence(registers, parameters));
    // Each wait runs to a deadline taken when the transfer before it has
    // ended, so that no wait is shorter than the protocol asks.
    const CallClock::Duration sent = clock.Now();
    const CallClock::Duration budget = std::chrono::milliseconds(budgetMs);
    clock.WaitUntil(sent + kFirstPollDelay);
    // A read the link does not answer gives 0xFF: never "finished". On a
    // fast link 1000 reads pass before a long erase ends, so the budget must
    // have passed as well, before the last read began: a target that takes
    // exactly its budget then still answers that read.
    bool finished = false;
    for (int reads = 1;; ++reads) {
        const CallClock::Duration asked = clock.Now();
        unsigned char status = 0xFF;
        link.Read(PodSpace::Registers, PodRegister::Status, status);
        if (!(status & PodStatus::TargetRunning)) {
            finished = true;
            break;
        }
        if (reads >= kMinimumPolls && asked - sent >= budget) {
            break;
        }
        clock.Wait(kPollDelay);
    }
    link.Write(PodSpace::Target, TargetRegister::Control, TargetValue::Halt);
    halt.Release();
    return finished ? S_OK : E_FAIL;
}

void HaltTargetQuietly(IceHighWayProxy& link) noexcept
{
    try {
        link.Write(PodSpace::Target, TargetRegister::Control, TargetValue::Halt);
    } catch (...) {
    }
    try {
        link.Write(PodSpace::Target, TargetRegister::IoBankSelect, TargetValue::LowerIoBank);
    } catch (...) {
    }
}
