// The simulated chips on offer: one per kind of chip the programming objects
// know, with the silicon id and timing tables the chip reports about itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelmsim {

using ChipTable = std::array<std::uint8_t, 8>;

struct ChipPreset {
    std::string name;
    std::uint8_t family = 0;   // X: IO 0xF3 after a table read
    std::uint8_t revision = 0; // A: IO 0xF0 after a table read
    std::uint32_t flashSize = 0;
    std::uint32_t banks = 1;
    ChipTable table0{}; // bytes 0 and 1: the silicon id (t0, the id within the family)
    ChipTable table3{}; // bytes 3-5: the calibration bytes a, b, c
    ChipTable table7{}; // bytes 3-5: the family-0 calibration bytes

    static constexpr std::uint32_t kBlockSize = 64;

    std::uint32_t Blocks() const noexcept { return flashSize / kBlockSize; }
    std::uint32_t BlocksPerBank() const noexcept { return Blocks() / banks; }
    // Protection bytes per bank: 2 bits per block.
    std::uint32_t ProtectionBytesPerBank() const noexcept { return BlocksPerBank() / 4; }
    // Family 0, and family 0x88 with revision 0, have the older supervisory
    // program: supervisory reads by call 0x09, the read status in RAM 0xFE,
    // timings from table 7 by the family-0 formula.
    bool Family0() const noexcept { return family == 0x00 || (family == 0x88 && revision == 0); }
    // Table t: 0, 3 and 7 as given, any other a fixed pattern.
    ChipTable Table(std::uint8_t number) const noexcept;
};

const std::vector<ChipPreset>& ChipPresets();
// The preset of that name (case-insensitive), or null.
const ChipPreset* FindChipPreset(std::string_view name);

} // namespace zelmsim
