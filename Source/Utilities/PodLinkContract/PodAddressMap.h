// The pod's address spaces, the pod registers and the target registers the
// system touches, with the values written to them: one name each, for the pod
// link, the programming objects and the simulated pod. Free of Windows headers.
#pragma once

#include <cstdint>

// The first byte of a command record and the space argument of every link
// operation.
namespace PodSpace {
constexpr std::uint8_t Registers = 0x00;  // pod registers
constexpr std::uint8_t Memory1 = 0x01;    // pod memory, 64 KB
constexpr std::uint8_t Memory2 = 0x02;    // pod memory, 64 KB
constexpr std::uint8_t Target = 0x10;     // the target chip's registers
constexpr std::uint8_t TargetRam = 0x20;  // target RAM, eight 256-byte pages
constexpr std::uint8_t CodeMemory = 0x30; // pod code memory the target runs from
} // namespace PodSpace

// Pod registers (space 0x00).
namespace PodRegister {
constexpr std::uint16_t Status = 0x100;        // bit TargetRunning polled after a supervisory call
constexpr std::uint16_t EmulatorFiles = 0x108; // emulator link: which flash files were written
constexpr std::uint16_t LinkTest = 0x122;      // written and read back by the link tests
constexpr std::uint16_t TargetControl = 0x130; // acquire, power and target access (bits below)
constexpr std::uint16_t ResetLine = 0x131;     // the target's reset line
constexpr std::uint16_t AcquireStart = 0x132;  // 1 at each acquire attempt and at power-off
constexpr std::uint16_t AcquireWindow = 0x181; // 0x181-0x183: 24-bit little-endian
constexpr std::uint16_t AcquireFamily = 0x184; // chip-family flag before an acquire: 1 PALLET
} // namespace PodRegister

// Bits and values of the pod registers.
namespace PodStatus {
constexpr std::uint8_t TargetRunning = 0x08;
} // namespace PodStatus

namespace TargetControlBit {
constexpr std::uint8_t TargetRead = 0x01; // set around the target's register and RAM reads
constexpr std::uint8_t PowerOff = 0x02;   // target power off
constexpr std::uint8_t AcquireStrobe = 0x08;
constexpr std::uint8_t NotPowerCycle = 0x20; // clear in acquire mode "Power"
} // namespace TargetControlBit

namespace EmulatorFilesValue {
constexpr std::uint8_t FlashImage = 0x10;
constexpr std::uint8_t FlashProtection = 0x20;
} // namespace EmulatorFilesValue

// Target registers (space 0x10). Registers of the upper IO bank carry 0x100;
// on the wire such a register is reached with the bank selected.
namespace TargetRegister {
constexpr std::uint16_t Function = 0x00F0; // a supervisory call's function; A after a table read
constexpr std::uint16_t TableX = 0x00F3;   // X after a table read
constexpr std::uint16_t IoBankSelect = 0x00F7; // UpperIoBank selects the upper IO bank
constexpr std::uint16_t Control = 0x00FF;      // Halt or Run; read: the target's status
constexpr std::uint16_t Options = 0x01E0;      // upper IO bank
constexpr std::uint16_t FlashBank = 0x01FA;    // upper IO bank
} // namespace TargetRegister

namespace TargetValue {
constexpr std::uint8_t Halt = 0x13;
constexpr std::uint8_t Run = 0x12;
constexpr std::uint8_t UpperIoBank = 0x10;
constexpr std::uint8_t LowerIoBank = 0x00;
} // namespace TargetValue

// The address of a register within its IO bank: what the wire carries once
// the bank is selected.
constexpr std::uint16_t WithinIoBank(std::uint16_t targetRegister) noexcept
{
    return static_cast<std::uint16_t>(targetRegister & 0xFF);
}
