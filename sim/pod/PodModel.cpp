// Pod registers, pod memories and the target spaces.
#include "pod/PodModel.h"

namespace zelmsim {

namespace {
// Routes a read or write by its space number to one of the pod's own 64 KB arrays or to the
// attached target. Register accesses also pass the target: it hears of a write and can replace the
// value of a read, except for the link test register, whose reads are shaped by the fault knobs.
// target_ is never null, because plain memories stand in when no chip is attached.
constexpr std::size_t kSpaceSize = 0x10000;
} // namespace

std::uint8_t PlainTarget::ReadTarget(std::uint8_t space, std::uint16_t address)
{
    // RAM addresses wrap at 2 KB: 0x0900 and 0x0100 are the same byte.
    return space == PodSpace::TargetRam ? ram_[address % kRamSize] : registers_[address];
}

void PlainTarget::WriteTarget(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    if (space == PodSpace::TargetRam) {
        ram_[address % kRamSize] = data;
    } else {
        registers_[address] = data;
    }
}

// A full 64 KB per space lets any 16-bit address index it without a check.
PodModel::PodModel()
    : registers_(kSpaceSize), memory1_(kSpaceSize), memory2_(kSpaceSize), code_(kSpaceSize),
      target_(&plain_)
{
}

void PodModel::AttachTarget(PodTarget* target) noexcept
{
    target_ = target ? target : &plain_;
}

void PodModel::DetachTarget(const PodTarget* target) noexcept
{
    if (target_ == target) {
        target_ = &plain_;
    }
}

bool PodModel::Conceals(std::uint8_t space, std::uint16_t address) const
{
    // The space test comes first, so the target is not asked about the pod's own spaces.
    return (space == PodSpace::Target || space == PodSpace::TargetRam) &&
           target_->Conceals(space, address);
}

std::uint8_t PodModel::ReadRegister(std::uint16_t address)
{
    if (address != PodRegister::LinkTest) {
        return target_->PodRegisterRead(address, registers_[address]);
    }
    if (faults_.linkTestReads22) {
        return 0x22;
    }
    std::uint8_t value = registers_[address];
    if (faults_.linkTestStuckBit) {
        // Stuck bit 1 gives the mask 0x02: a stored 0x55 reads as 0x57 when stuck high. The
        // register itself keeps what was written.
        const auto bit = static_cast<std::uint8_t>(1u << (*faults_.linkTestStuckBit & 7));
        value = faults_.linkTestStuckHigh ? value | bit : value & ~bit;
    }
    return value;
}

std::uint8_t PodModel::Read(std::uint8_t space, std::uint16_t address)
{
    switch (space) {
    case PodSpace::Registers:
        return ReadRegister(address);
    case PodSpace::Memory1:
        return memory1_[address];
    case PodSpace::Memory2:
        return memory2_[address];
    case PodSpace::Target:
    case PodSpace::TargetRam:
        return target_->ReadTarget(space, address);
    case PodSpace::CodeMemory:
        return code_[address];
    default:
        return 0xFF; // no such space: nothing drives the bus
    }
}

void PodModel::Write(std::uint8_t space, std::uint16_t address, std::uint8_t data)
{
    switch (space) {
    case PodSpace::Registers:
        registers_[address] = data;
        target_->PodRegisterWritten(address, data);
        break;
    case PodSpace::Memory1:
        memory1_[address] = data;
        break;
    case PodSpace::Memory2:
        memory2_[address] = data;
        break;
    case PodSpace::Target:
    case PodSpace::TargetRam:
        target_->WriteTarget(space, address, data);
        break;
    case PodSpace::CodeMemory:
        code_[address] = data;
        break;
    default:
        break;
    }
}

} // namespace zelmsim
