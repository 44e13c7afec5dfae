// The pod acquire sequence and target power on the pod link.
#include "IceProgrammerHardware.h"

#include <chrono>
#include <vector>

#include "CallClock.h"
#include "IceHighWayProxy.h"
#include "PodAddressMap.h"
#include "PodInterfaceGuids.h"
#include "PodLinkOperation.h"
#include "ProgrammingErrors.h"
#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"

namespace {

// Read with the upper IO bank selected.
constexpr std::uint16_t kTargetOptions = WithinIoBank(TargetRegister::Options);

// The acquire window grows by this much per delay index, starting at one step for index 0.
constexpr std::uint32_t kAcquireWindowStep = 3125;

// The waits of an acquire attempt, each counted from the end of the write
// before it.
constexpr std::chrono::milliseconds kAfterStart{1};
// How long Power mode waits, with the power-off bit set, before it switches the target on again.
constexpr std::chrono::milliseconds kPowerCycle{400};
// The wait before the reset line is set to 0 in the modes other than Power.
constexpr std::chrono::milliseconds kResetPulse{100};
// Lets the target come up before its status is read; both paths of an attempt end with it.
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
        transport_->Write(PodSpace::Registers, podRegister, value); // throws when it fails
        // Reached only when the write did not throw, so a failed transfer does not change the
        // remembered control byte that KnownPower answers from.
        if (podRegister == PodRegister::TargetControl) {
            targetControl_ = value;
        }
    }
}

std::uint8_t IceProgrammerHardware::Read(std::uint8_t space, std::uint16_t address)
{
    std::uint8_t value = IceHighWayProxy::NothingRead;
    // The control byte is remembered only after a successful read of exactly that register. A
    // failed read returns 0xFF and leaves the remembered value alone.
    if (transport_ && SUCCEEDED(transport_->Read(space, address, value)) &&
        space == PodSpace::Registers && address == PodRegister::TargetControl) {
        targetControl_ = value;
    }
    return value;
}

long IceProgrammerHardware::PowerOf(std::uint8_t targetControl) noexcept
{
    // Power is answered as 0 for off and 2 for on. A control byte of 0xFF has the power-off bit
    // set and so counts as off.
    return (targetControl & TargetControlBit::PowerOff) ? 0 : 2;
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
    Write(PodRegister::AcquireStart, 1);
    // The register is read first so that its other bits survive; only the power-off and strobe
    // bits are added.
    Write(PodRegister::TargetControl, Read(PodSpace::Registers, PodRegister::TargetControl) |
                                          TargetControlBit::PowerOff |
                                          TargetControlBit::AcquireStrobe);
    Write(PodRegister::ResetLine, 0);
    return S_OK;
}

HRESULT IceProgrammerHardware::PowerOn()
{
    // There is no separate switch-on sequence: powering on runs an acquire, and its result is the
    // answer.
    return AcquireChip();
}

HRESULT IceProgrammerHardware::GetPower(long& power)
{
    std::uint8_t control = IceHighWayProxy::NothingRead;
    // A busy link is no reason to report power off, so the last known control byte answers
    // instead. Every other failure goes on with 0xFF.
    if (transport_ &&
        transport_->Read(PodSpace::Registers, PodRegister::TargetControl, control) ==
            PROG_E_BUSY) {
        return KnownPower(power);
    }
    if (transport_ && control != IceHighWayProxy::NothingRead) {
        targetControl_ = control;
    }
    power = PowerOf(control); // nothing read reads as power off
    return S_OK;
}

HRESULT IceProgrammerHardware::KnownPower(long& power)
{
    // Copied once, so that the test and the conversion see the same value. A control byte lies in
    // 0 to 255, which leaves negative values free to mean that none is known yet; `power` is then
    // not written.
    const int control = targetControl_;
    if (control < 0) {
        return PROG_E_BUSY;
    }
    power = PowerOf(static_cast<std::uint8_t>(control));
    return S_OK;
}

HRESULT IceProgrammerHardware::ReleaseChip()
{
    return PowerOff();
}

HRESULT IceProgrammerHardware::SetAcquireMode(const std::string& mode)
{
    ProgrammerHardware::SetAcquireMode(mode);
    // Every mode except exactly "Power" switches the target off at once.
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
        // The eight bytes go to addresses 0 to 7 of code memory. They are queued first and sent as
        // one sequence, in table order.
        transport_->QueueWriteCmd(sequence, PodSpace::CodeMemory, address++, data);
    }
    transport_->WriteCmdSequence(sequence);
}

std::uint8_t IceProgrammerHardware::ReadTargetStatus()
{
    const std::uint8_t control = Read(PodSpace::Registers, PodRegister::TargetControl);
    // The target is read with TargetRead set, and the saved control byte is written back
    // afterwards, so the register ends as it was found.
    Write(PodRegister::TargetControl, control | TargetControlBit::TargetRead);
    const std::uint8_t status = Read(PodSpace::Target, TargetRegister::Control);
    Write(PodRegister::TargetControl, control);
    return status;
}

HRESULT IceProgrammerHardware::AcquireAttempt(long delayIndex)
{
    CallClock& clock = CallClock::RealTime();
    Write(PodRegister::AcquireStart, 1);
    clock.Wait(kAfterStart);
    SendAcquirePreamble();

    std::string mode;
    std::string chipType;
    Owner()->GetAcquireMode(mode);
    Owner()->GetChipType(chipType);
    const bool powerCycle = mode == kModePower;

    // Read once; the writes up to the settle wait are built from `r`, each changing one bit and
    // keeping the others.
    std::uint8_t r = Read(PodSpace::Registers, PodRegister::TargetControl);
    // The strobe is cleared here so that setting it further down is a real change from 0 to 1.
    r &= ~TargetControlBit::AcquireStrobe;
    Write(PodRegister::TargetControl, r);
    if (powerCycle) {
        Write(PodRegister::ResetLine, 0);
    }
    r |= TargetControlBit::PowerOff;
    Write(PodRegister::TargetControl, r);
    if (mode == kModeReset) {
        Write(PodRegister::ResetLine, 1);
    }
    // 64-bit, so that no delay index overflows; the pod takes the low 24 bits.
    const auto window = static_cast<std::uint64_t>(static_cast<std::int64_t>(delayIndex) + 1) *
                        kAcquireWindowStep;
    // Low byte first. Delay index 2 gives 3 x 3125 = 9375, or 0x249F, written as 0x9F, 0x24, 0x00.
    Write(PodRegister::AcquireWindow, static_cast<std::uint8_t>(window));
    Write(PodRegister::AcquireWindow + 1, static_cast<std::uint8_t>(window >> 8));
    Write(PodRegister::AcquireWindow + 2, static_cast<std::uint8_t>(window >> 16));
    Write(PodRegister::AcquireFamily, chipType == kPalletChip ? 1 : 0);
    r = powerCycle ? (r & ~TargetControlBit::NotPowerCycle) : (r | TargetControlBit::NotPowerCycle);
    Write(PodRegister::TargetControl, r);
    // The strobe is set only after window, family and cycle mode are in place; keep it behind
    // those writes.
    r |= TargetControlBit::AcquireStrobe;
    Write(PodRegister::TargetControl, r);
    if (powerCycle) {
        clock.Wait(kPowerCycle);
        r &= ~TargetControlBit::PowerOff;
        Write(PodRegister::TargetControl, r);
    } else {
        clock.Wait(kResetPulse);
        Write(PodRegister::ResetLine, 0);
    }
    clock.Wait(kSettle);

    const std::uint8_t status = ReadTargetStatus();
    // 0xFF is what a failed read gives, and a zero low nibble counts as no chip: 0x13 passes, 0x10
    // fails.
    if (status == 0xFF || (status & 0x0F) == 0) {
        SetLastError(kCantAcquireDevice);
        return E_FAIL;
    }
    // ReadTargetStatus put the old control byte back, so the bit is set again for the target
    // accesses below and stays set after a successful acquire.
    Write(PodRegister::TargetControl,
          Read(PodSpace::Registers, PodRegister::TargetControl) | TargetControlBit::TargetRead);
    if (transport_) {
        transport_->Write(PodSpace::Target, TargetRegister::IoBankSelect, TargetValue::UpperIoBank);
        const std::uint8_t options = Read(PodSpace::Target, kTargetOptions);
        // Clears bits 0 and 2 and sets bit 1, keeping the rest: 0x35 becomes 0x32.
        transport_->Write(PodSpace::Target, kTargetOptions,
                          static_cast<std::uint8_t>((options & 0xFA) | 0x02));
        Read(PodSpace::Target, kTargetOptions);
        // The lower bank is selected again, because kTargetOptions is valid only while the upper
        // one is.
        transport_->Write(PodSpace::Target, TargetRegister::IoBankSelect, TargetValue::LowerIoBank);
    }
    return S_OK;
}

HRESULT IceProgrammerHardware::GetProgrammerCapabilities(CapabilityWords& words)
{
    // Words 0, 1 and 3 are set; words[2] keeps what the caller had in it.
    words[0] = AcquireModes;
    words[1] = TargetPower;
    words[3] = ChipFamilies;
    return S_OK;
}

HRESULT IceProgrammerHardware::GetProgrammerVersion(std::string& version)
{
    // Zeroed because GetGuid leaves it alone when the answer fails or is too short, and its result
    // is not checked here. Any GUID but the older pod's gives the second name.
    GUID guid{};
    if (transport_) {
        transport_->GetGuid(guid);
    }
    version = ::IsEqualGUID(guid, kOlderPodInterfaceGuid) ? "Ice-Kost" : "IceVorn";
    return S_OK;
}
