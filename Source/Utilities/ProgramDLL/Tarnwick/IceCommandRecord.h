// The 4-byte command record every pod link speaks, the pod's address spaces
// and the pod registers the system touches. A command sequence is a byte array
// of whole records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using ByteVector = std::vector<std::uint8_t>;
using AddressVector = std::vector<std::uint16_t>;

struct IceCommandRecord {
    std::uint8_t space;       // address space; kReadFlag marks a read
    std::uint8_t addressHigh;
    std::uint8_t addressLow;
    std::uint8_t data;        // byte to write, or where a read's byte comes back

    static constexpr std::uint8_t kReadFlag = 0x40;
    static constexpr std::size_t kSize = 4;

    std::uint16_t Address() const noexcept
    {
        return static_cast<std::uint16_t>(addressHigh << 8 | addressLow);
    }
    bool IsRead() const noexcept { return (space & kReadFlag) != 0; }
};
static_assert(sizeof(IceCommandRecord) == IceCommandRecord::kSize);

// A sequence is valid only as a whole number of records.
constexpr bool IsWholeCommandSequence(std::size_t length) noexcept
{
    return length % IceCommandRecord::kSize == 0;
}

namespace PodSpace {
constexpr std::uint8_t Registers = 0x00;   // pod registers
constexpr std::uint8_t Memory1 = 0x01;     // pod memory, 64 KB
constexpr std::uint8_t Memory2 = 0x02;     // pod memory, 64 KB
constexpr std::uint8_t Target = 0x10;      // target chip registers
constexpr std::uint8_t TargetRam = 0x20;   // target RAM, eight 256-byte pages
constexpr std::uint8_t CodeMemory = 0x30;  // pod code memory the target runs from
} // namespace PodSpace

namespace PodRegister {
constexpr std::uint16_t Status = 0x100;          // bit 3 polled after a supervisory call
constexpr std::uint16_t EmulatorFiles = 0x108;   // emulator link: flash files written
constexpr std::uint16_t LinkTest = 0x122;        // written and read back by the link tests
constexpr std::uint16_t TargetControl0 = 0x130;  // acquire, reset and power the target
constexpr std::uint16_t TargetControl1 = 0x131;
constexpr std::uint16_t TargetControl2 = 0x132;
constexpr std::uint16_t AcquireValue0 = 0x181;   // 24-bit little-endian value, 0x181-0x183
constexpr std::uint16_t AcquireFamily = 0x184;   // chip-family flag before an acquire
} // namespace PodRegister
