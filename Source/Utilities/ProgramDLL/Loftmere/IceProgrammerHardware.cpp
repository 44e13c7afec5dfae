// The pod acquire sequence and target power on the pod link.
#include "IceProgrammerHardware.h"

#include <chrono>
#include <vector>

#include "CallClock.h"
#include "IceHighWayProxy.h"
#include "PodInterfaceGuids.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"

namespace {

// Pod address spaces.
constexpr std::uint8_t kPodRegisters = 0x00;
constexpr std::uint8_t kTarget = 0x10;
constexpr std::uint8_t kCodeMemory = 0x30;

// Pod registers.
constexpr std::uint16_t kTargetControl = 0x130; // bits below
constexpr std::uint8_t kTargetRead = 0x01;      // set around target reads
constexpr std::uint8_t kPowerOff = 0x02;        // target power off
constexpr std::uint8_t kAcquireStrobe = 0x08;
constexpr std::uint8_t kNotPowerCycle = 0x20;   // clear in mode "Power"
constexpr std::uint16_t kResetLine = 0x131;
constexpr std::uint16_t kAcquireStart = 0x132;  // 1 at each attempt and at power-off
constexpr std::uint16_t kAcquireWindow = 0x181; // 0x181-0x183, 24-bit little-endian
constexpr std::uint16_t kPalletPart = 0x184;

// Target registers.
constexpr std::uint16_t kTargetStatus = 0xFF;   // the target control register
constexpr std::uint16_t kIoBankSelect = 0xF7;   // 0x10: the second register bank
constexpr std::uint8_t kSecondBank = 0x10;
constexpr std::uint16_t kTargetOptions = 0xE0;  // in the second bank

constexpr std::uint32_t kAcquireWindowStep = 3125;

// The waits of an acquire attempt, each counted from the end of the write
// before it.
constexpr std::chrono::milliseconds kAfterStart{1};
constexpr std::chrono::milliseconds kPowerCycle{400};
constexpr std::chrono::milliseconds kResetPulse{100};
constexpr std::chrono::milliseconds kSettle{210};
constexpr std::uint8_t kAcquirePreamble[] = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x8F, 0xFF};

// The acquire modes the application passes, compared exactly.
constexpr char kModePower[] = "Power";
constexpr char kModeReset[] = "Reset";
constexpr char kPalletChip[] = "PALLET";

} // namespace

IceProgrammerHardware::IceProgrammerHardware() = default;

IceProgrammerHardware::~IceProgrammerHardware()
{
    transport_.reset();
}

void IceProgrammerHardware::Write(std::uint16_t podRegister, std::uint8_t value)
{
    if (transport_) {
        transport_->Write(kPodRegisters, podRegister, value);
    }
}

std::uint8_t IceProgrammerHardware::Read(std::uint8_t space, std::uint16_t address)
{
    return transport_ ? transport_->Read(space, address) : IceHighWayProxy::NothingRead;
}

HRESULT IceProgrammerHardware::Attach(IProgrammer* owner)
{
    ProgrammerHardware::Attach(owner);
    transport_.reset();
    transport_ = std::make_unique<IceHighWayProxy>(Port()->GetTransport());
    return S_OK;
}

HRESULT IceProgrammerHardware::PowerOff()
{
    Write(kAcquireStart, 1);
    Write(kTargetControl, Read(kPodRegisters, kTargetControl) | kPowerOff | kAcquireStrobe);
    Write(kResetLine, 0);
    return S_OK;
}

HRESULT IceProgrammerHardware::PowerOn()
{
    return AcquireChip();
}

HRESULT IceProgrammerHardware::GetPower(long& power)
{
    power = (Read(kPodRegisters, kTargetControl) & kPowerOff) ? 0 : 2;
    return S_OK;
}

HRESULT IceProgrammerHardware::ReleaseChip()
{
    return PowerOff();
}

HRESULT IceProgrammerHardware::SetAcquireMode(const std::string& mode)
{
    ProgrammerHardware::SetAcquireMode(mode);
    if (mode != kModePower) {
        PowerOff();
    }
    return S_OK;
}

void IceProgrammerHardware::SendAcquirePreamble()
{
    if (!transport_) {
        return;
    }
    std::vector<unsigned char> sequence;
    std::uint16_t address = 0;
    for (const std::uint8_t data : kAcquirePreamble) {
        transport_->QueueWriteCmd(sequence, kCodeMemory, address++, data);
    }
    transport_->WriteCmdSequence(sequence);
}

std::uint8_t IceProgrammerHardware::ReadTargetStatus()
{
    const std::uint8_t control = Read(kPodRegisters, kTargetControl);
    Write(kTargetControl, control | kTargetRead);
    const std::uint8_t status = Read(kTarget, kTargetStatus);
    Write(kTargetControl, control);
    return status;
}

HRESULT IceProgrammerHardware::AcquireAttempt(long delayIndex)
{
    CallClock& clock = CallClock::RealTime();
    Write(kAcquireStart, 1);
    clock.Wait(kAfterStart);
    SendAcquirePreamble();

    std::string mode;
    std::string chipType;
    Owner()->GetAcquireMode(mode);
    Owner()->GetChipType(chipType);
    const bool powerCycle = mode == kModePower;

    std::uint8_t r = Read(kPodRegisters, kTargetControl);
    r &= ~kAcquireStrobe;
    Write(kTargetControl, r);
    if (powerCycle) {
        Write(kResetLine, 0);
    }
    r |= kPowerOff;
    Write(kTargetControl, r);
    if (mode == kModeReset) {
        Write(kResetLine, 1);
    }
    // 64-bit, so that no delay index overflows; the pod takes the low 24 bits.
    const auto window = static_cast<std::uint64_t>(static_cast<std::int64_t>(delayIndex) + 1) *
                        kAcquireWindowStep;
    Write(kAcquireWindow, static_cast<std::uint8_t>(window));
    Write(kAcquireWindow + 1, static_cast<std::uint8_t>(window >> 8));
    Write(kAcquireWindow + 2, static_cast<std::uint8_t>(window >> 16));
    Write(kPalletPart, chipType == kPalletChip ? 1 : 0);
    r = powerCycle ? (r & ~kNotPowerCycle) : (r | kNotPowerCycle);
    Write(kTargetControl, r);
    r |= kAcquireStrobe;
    Write(kTargetControl, r);
    if (powerCycle) {
        clock.Wait(kPowerCycle);
        r &= ~kPowerOff;
        Write(kTargetControl, r);
    } else {
        clock.Wait(kResetPulse);
        Write(kResetLine, 0);
    }
    clock.Wait(kSettle);

    const std::uint8_t status = ReadTargetStatus();
    if (status == 0xFF || (status & 0x0F) == 0) {
        SetLastError("Can't Acquire Device");
        return E_FAIL;
    }
    Write(kTargetControl, Read(kPodRegisters, kTargetControl) | kTargetRead);
    if (transport_) {
        transport_->Write(kTarget, kIoBankSelect, kSecondBank);
        const std::uint8_t options = Read(kTarget, kTargetOptions);
        transport_->Write(kTarget, kTargetOptions,
                          static_cast<std::uint8_t>((options & 0xFA) | 0x02));
        Read(kTarget, kTargetOptions);
        transport_->Write(kTarget, kIoBankSelect, 0);
    }
    return S_OK;
}

HRESULT IceProgrammerHardware::GetProgrammerCapabilities(CapabilityWords& words)
{
    words[0] = AcquireModes;
    words[1] = TargetPower;
    words[3] = ChipFamilies;
    return S_OK;
}

HRESULT IceProgrammerHardware::GetProgrammerVersion(std::string& version)
{
    GUID guid{};
    if (transport_) {
        transport_->GetGuid(guid);
    }
    version = ::IsEqualGUID(guid, kOlderPodInterfaceGuid) ? "Ice-Kost" : "IceVorn";
    return S_OK;
}
