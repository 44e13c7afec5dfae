// Chip geometries, timing formulas and the variant factory.
#include "ChipParameters.h"

// Holds a chip's flash geometry and turns its three calibration values into timings.
// MakeChipParameters picks the variant, whose constructor sets the geometry; SetParameters has to
// follow, because a, b and c start at 0. The write timing builds on the virtual erase timing, so
// overriding that one changes both.
void ChipParameters::SetParameters(int newA, int newB, int newC)
{
    a = newA;
    b = newB;
    c = newC;
}

std::int32_t ChipParameters::Round(double x)
{
    return static_cast<std::int32_t>(x + 0.5);
}

std::int32_t ChipParameters::EraseTiming() const
{
    // The fields are doubles, so 2 * a / 256 keeps its fraction: a = 16, b = 46 gives 45.875 * 3 =
    // 137.625, rounded to 138.
    return Round((b - 2 * a / 256) * 3);
}

std::int32_t ChipParameters::WriteTiming() const
{
    // The call carries the erase timing's low byte, so the write timing is
    // scaled from that byte, not from the full value.
    const auto e = static_cast<std::uint8_t>(EraseTiming());
    // An erase timing of 300 counts as 44 here; with c = 64 the result is 44.
    return Round(e * c / 64);
}

std::int32_t ChipParameters::ClockCode() const
{
    // The default clock gives (1200 - 84) / 13 = 85.8, so 86.
    return Round((clock * 0.0001 - 84) / 13);
}

void ChipParameters::SetGeometry(std::uint32_t size, std::uint32_t bankCount)
{
    flashSize = size;
    // Integer divisions: 32768 bytes in 64-byte blocks are 512 blocks, 128 in each of 4 banks.
    // bankCount must not be 0.
    blocks = size / blockSize;
    banks = bankCount;
    blocksPerBank = blocks / banks;
}

ChipParametersFamily0::ChipParametersFamily0(std::uint8_t id)
{
    SetGeometry(id == 1 ? 4096 : id == 2 ? 8192 : 16384, 1);
    ExtendedSupervisor = false;
}

void ChipParametersFamily0::SetParameters(int newA, int newB, int newC)
{
    if (newA == 0 || newB == 0 || newC == 0) {
        ChipParameters::SetParameters(16, 46, 64);
    } else {
        ChipParameters::SetParameters(newA, newB, newC);
    }
}

std::int32_t ChipParametersFamily0::EraseTiming() const
{
    // The default calibration gives 45.875, so 46.
    return Round(b - 2 * a / 256);
}

ChipParameters2K::ChipParameters2K()
{
    SetGeometry(2048, 1);
}

ChipParameters32K::ChipParameters32K()
{
    SetGeometry(32768, 4);
}

ChipParameters4KStride32::ChipParameters4KStride32()
{
    SetGeometry(4096, 1);
    SupervisoryStride = 32;
}

ChipParameters16KTwoBanks::ChipParameters16KTwoBanks()
{
    SetGeometry(16384, 2);
}

ChipParameters4K::ChipParameters4K()
{
    SetGeometry(4096, 1);
}

ChipParameters8K::ChipParameters8K()
{
    SetGeometry(8192, 1);
    SupervisoryStride = 32;
}

std::unique_ptr<ChipParameters> MakeChipParameters(long family, long id)
{
    // Only the low byte selects: 0x112 is treated as 0x12.
    const auto familyByte = static_cast<std::uint8_t>(family & 0xFF);
    const auto idByte = static_cast<std::uint8_t>(id & 0xFF);
    switch (familyByte) {
    case 0x00:
        return std::make_unique<ChipParametersFamily0>(idByte);
    case 0x11:
        return std::make_unique<ChipParameters32K>();
    case 0x12:
        if (idByte >= 0x0F && idByte <= 0x11) {
            return std::make_unique<ChipParameters2K>();
        }
        return std::make_unique<ChipParameters4KStride32>();
    case 0x14:
        return std::make_unique<ChipParameters4K>();
    case 0x17:
        return std::make_unique<ChipParameters16KTwoBanks>();
    case 0x30:
        return std::make_unique<ChipParameters8K>();
    default: // 0x10 and every family not listed
        return std::make_unique<ChipParameters16K>();
    }
}
