// The chip state text: written by the chip's owner, read by tests.
#include "chip/ChipState.h"

#include <sstream>

#include "chip/TargetChip.h"

namespace zelmsim {

namespace {

// The parser compares the whole first line with this, so text under any other header is refused.
constexpr char kHeader[] = "zelm-chip-state 1";
// The pod registers of acquire, reset and power the chip watches.
constexpr std::uint16_t kPodRegisters[] = {
    PodRegister::TargetControl, PodRegister::ResetLine,         PodRegister::AcquireStart,
    PodRegister::AcquireWindow, PodRegister::AcquireWindow + 1, PodRegister::AcquireWindow + 2,
    PodRegister::AcquireFamily};

std::string HexBytes(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Value of one hex digit in either case, or -1 for any other character.
int Nibble(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Inverse of HexBytes. Odd length or a character that is no hex digit gives nullopt, but empty
// text gives an empty vector, so callers that need a byte count must check it.
std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = Nibble(text[i]);
        const int low = Nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Joins the parts in index order with nothing between them, so bank 0 comes first.
std::vector<std::uint8_t> Joined(const std::vector<std::vector<std::uint8_t>>& parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace

std::vector<std::uint8_t> ChipState::Flash() const
{
    return Joined(flash);
}

std::vector<std::uint8_t> ChipState::Protection() const
{
    return Joined(protection);
}

// Writes one item per line, its name first. The "banks" line has to precede the "protection" and
// "flash" lines, because ParseChipState sizes its per-bank vectors there.
std::string DescribeChipState(const TargetChip& chip)
{
    const ChipPreset& preset = chip.Preset();
    std::ostringstream out;
    out << kHeader << "\n";
    out << "preset " << preset.name << "\n";
    out << "acquired " << chip.Acquired() << "\n";
    out << "running " << chip.Running() << "\n";
    out << "powered " << chip.Powered() << "\n";
    out << "attempts " << chip.Attempts() << "\n";
    for (const std::uint16_t reg : kPodRegisters) {
        const std::uint8_t value = chip.PodRegister(reg);
        // The register address goes out high byte first as four digits, then its value as two:
        // 0x130 holding 0x02 reads "pod 0130 02".
        out << "pod " << HexBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(reg >> 8),
                                                            static_cast<std::uint8_t>(reg)})
            << " " << HexBytes(std::span(&value, 1)) << "\n";
    }
    out << "banks " << preset.banks << " " << preset.BlocksPerBank() << "\n";
    for (std::uint32_t bank = 0; bank < preset.banks; ++bank) {
        // Only the protection bytes at the start of the supervisory area are written. A 16384-byte
        // chip with 2 banks has 128 blocks per bank, at 2 bits each 32 bytes.
        out << "protection " << bank << " "
            << HexBytes(chip.SupervisoryArea(bank).first(preset.ProtectionBytesPerBank())) << "\n";
        out << "flash " << bank << " " << HexBytes(chip.Bank(bank)) << "\n";
    }
    return out.str();
}

// Only the header is compulsory: an item whose line is absent keeps the value a new ChipState has.
std::optional<ChipState> ParseChipState(std::string_view text)
{
    std::istringstream in{std::string(text)};
    std::string line;
    if (!std::getline(in, line) || line != kHeader) {
        return std::nullopt;
    }
    ChipState state;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string item;
        fields >> item;
        if (item == "preset") {
            // Reads up to the next white space, so a preset name must be a single word.
            fields >> state.preset;
        } else if (item == "acquired") {
            fields >> state.acquired;
        } else if (item == "running") {
            fields >> state.running;
        } else if (item == "powered") {
            fields >> state.powered;
        } else if (item == "attempts") {
            fields >> state.attempts;
        } else if (item == "pod") {
            std::string reg;
            std::string value;
            fields >> reg >> value;
            const auto address = FromHex(reg);
            const auto byte = FromHex(value);
            // The sizes matter as well as the digits: a missing field decodes to an empty vector,
            // which would otherwise be indexed below.
            if (!address || address->size() != 2 || !byte || byte->size() != 1) {
                return std::nullopt;
            }
            state.podRegisters[static_cast<std::uint16_t>((*address)[0] << 8 | (*address)[1])] =
                (*byte)[0];
        } else if (item == "banks") {
            fields >> state.banks >> state.blocksPerBank;
            // Gives each bank an empty entry for the later lines to fill. A second "banks" line
            // would discard what was read before it.
            state.protection.assign(state.banks, {});
            state.flash.assign(state.banks, {});
        } else if (item == "protection" || item == "flash") {
            std::uint32_t bank = 0;
            std::string hex;
            fields >> bank >> hex;
            const auto bytes = FromHex(hex);
            // The bank number comes from the text, so it is checked before it indexes either
            // vector.
            if (!bytes || bank >= state.banks) {
                return std::nullopt;
            }
            (item == "flash" ? state.flash : state.protection)[bank] = *bytes;
        }
        // One check serves all the branches: a missing or malformed value leaves the stream
        // failed, and so does a blank line, which has no item to read. An unknown item is skipped,
        // as are extra fields at the end of a line.
        if (fields.fail()) {
            return std::nullopt;
        }
    }
    return state;
}

} // namespace zelmsim
