// The silicon ids that the simulated chips report.
#pragma once

#include <cstdio>
#include <string>

#include <chip/ChipPreset.h>

// The silicon id text the programming objects make of a chip's table 0 and
// its family and revision, with their revision fix-ups.
inline std::string SiliconIdOf(const zelmsim::ChipPreset& chip)
{
    unsigned family = chip.family;
    unsigned revision = chip.revision;
    if (family == 0x88 && revision == 0x00) {
        family = 0x00;
        revision = 0x12;
    } else if (family == 0x00 && (revision & 0x0F) == 3) {
        revision = 0x13;
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%02X %02X %02X %02X", chip.table0[0], chip.table0[1],
                  revision, family);
    return text;
}
