// The simulated chip's state as a text, so that a process other than the
// one that runs the chip (a test beside cscript or a COM-started server) can
// look at flash, protection, acquire state and the acquire registers after a
// run. One item per line:
//
//   zelm-chip-state 1
//   preset 2K
//   acquired 1 / running 0 / powered 1 / attempts 3
//   pod 0130 0A            (0x130-0x132 and 0x181-0x184, hexadecimal)
//   banks 1 32             (banks, blocks per bank)
//   protection 0 FFFF...   (bank, its protection bytes)
//   flash 0 FFFF...        (bank, its flash bytes)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmsim {

class TargetChip;

struct ChipState {
    std::string preset;
    bool acquired = false;
    bool running = false;
    bool powered = false;
    std::uint32_t attempts = 0;
    std::map<std::uint16_t, std::uint8_t> podRegisters;
    std::uint32_t banks = 0;
    std::uint32_t blocksPerBank = 0;
    std::vector<std::vector<std::uint8_t>> protection; // per bank
    std::vector<std::vector<std::uint8_t>> flash;      // per bank

    // All banks one after the other.
    std::vector<std::uint8_t> Flash() const;
    std::vector<std::uint8_t> Protection() const;
};

std::string DescribeChipState(const TargetChip& chip);
// None when the text is not a chip state.
std::optional<ChipState> ParseChipState(std::string_view text);

} // namespace zelmsim
