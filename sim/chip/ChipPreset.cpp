// The catalogue of simulated chips. Tables 3 and 7 differ on every chip, so
// that timings taken from the wrong table show.
#include "chip/ChipPreset.h"

#include <algorithm>
#include <cctype>

namespace zelmsim {

namespace {

ChipTable IdTable(std::uint8_t t0, std::uint8_t id)
{
    return {t0, id, 0x00, 0x5A, 0xA5, 0x00, 0x00, 0x00};
}

ChipTable TimingTable(std::uint8_t number, std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    return {number, 0x00, 0x00, a, b, c, 0x00, 0x00};
}

ChipPreset Preset(std::string name, std::uint8_t family, std::uint8_t revision,
                  std::uint32_t size, std::uint32_t banks, std::uint8_t t0, std::uint8_t id,
                  std::array<std::uint8_t, 3> abc3, std::array<std::uint8_t, 3> abc7)
{
    ChipPreset preset;
    preset.name = std::move(name);
    preset.family = family;
    preset.revision = revision;
    preset.flashSize = size;
    preset.banks = banks;
    preset.table0 = IdTable(t0, id);
    preset.table3 = TimingTable(3, abc3[0], abc3[1], abc3[2]);
    preset.table7 = TimingTable(7, abc7[0], abc7[1], abc7[2]);
    return preset;
}

} // namespace

ChipTable ChipPreset::Table(std::uint8_t number) const noexcept
{
    switch (number) {
    case 0:
        return table0;
    case 3:
        return table3;
    case 7:
        return table7;
    default: {
        ChipTable table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = static_cast<std::uint8_t>(number << 4 | i);
        }
        return table;
    }
    }
}

const std::vector<ChipPreset>& ChipPresets()
{
    static const std::vector<ChipPreset> presets = {
        Preset("16K", 0x10, 0x04, 16384, 1, 0x51, 0x01, {32, 100, 64}, {32, 107, 64}),
        Preset("16K-2BANKS", 0x17, 0x02, 16384, 2, 0x52, 0x02, {40, 90, 70}, {40, 97, 70}),
        Preset("32K", 0x11, 0x04, 32768, 4, 0x53, 0x03, {200, 60, 100}, {200, 67, 100}),
        Preset("2K", 0x12, 0x01, 2048, 1, 0x54, 0x10, {255, 20, 64}, {255, 27, 64}),
        Preset("4K-STRIDE32", 0x12, 0x02, 4096, 1, 0x55, 0x12, {16, 46, 64}, {16, 53, 64}),
        Preset("4K", 0x14, 0x01, 4096, 1, 0x56, 0x04, {64, 80, 32}, {64, 87, 32}),
        Preset("8K-STRIDE32", 0x30, 0x01, 8192, 1, 0x57, 0x05, {100, 70, 96}, {100, 77, 96}),
        // Family 0: 4 KB by id 1, 8 KB by id 2, 16 KB by any other id.
        Preset("F0-4K", 0x00, 0x03, 4096, 1, 0x61, 0x01, {20, 50, 60}, {16, 46, 64}),
        Preset("F0-8K", 0x00, 0x25, 8192, 1, 0x62, 0x02, {30, 55, 70}, {48, 52, 80}),
        // Family 0x88 at revision 0 is a family-0 chip. Its table 7 holds a
        // zero, which the family-0 formula replaces by 16, 46 and 64.
        Preset("F0-16K-X88", 0x88, 0x00, 16384, 1, 0x63, 0x05, {25, 33, 99}, {0, 60, 50}),
        // Family 0, id 8: the pod of two parts of different sizes, which the
        // silicon id "00 08 14 00" cannot tell apart.
        Preset("F0-16K-AMBIGUOUS", 0x00, 0x14, 16384, 1, 0x00, 0x08, {22, 44, 66}, {40, 58, 90}),
    };
    return presets;
}

const ChipPreset* FindChipPreset(std::string_view name)
{
    const auto& presets = ChipPresets();
    const auto same = [name](const ChipPreset& preset) {
        return std::equal(preset.name.begin(), preset.name.end(), name.begin(), name.end(),
                          [](char x, char y) {
                              return std::toupper(static_cast<unsigned char>(x)) ==
                                     std::toupper(static_cast<unsigned char>(y));
                          });
    };
    const auto found = std::find_if(presets.begin(), presets.end(), same);
    return found == presets.end() ? nullptr : &*found;
}

} // namespace zelmsim
