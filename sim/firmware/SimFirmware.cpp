// The simulated firmware images, their files and the boot script.
#include "firmware/SimFirmware.h"

#include <algorithm>

namespace zelmsim {

namespace {

// Builds the simulated firmware images and packs them in two forms: 68-byte records and boot
// script requests. Image writes a ten-byte head and a patterned body, and ValidImage applies the
// same layout in reverse to a controller's memory, so the two must change together. FirmwareFile
// and BootScript walk the address map in ascending order and cut each entry into chunks of at most
// kChunk bytes. No state is kept between calls.
constexpr std::size_t kChunk = 64;
constexpr std::size_t kRecordBytes = 68;
constexpr std::size_t kScriptHead = 32;

// Stores the low 16 bits, low byte first, and drops the rest. The vector must already reach at +
// 1.
void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The first Put16 discards the upper half, which the second then stores: 0x12345678 becomes 78 56
// 34 12.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    Put16(bytes, at, value);
    Put16(bytes, at + 2, value >> 16);
}

// An image of the kind with a body of n bytes that differ by kind.
std::vector<std::uint8_t> Image(ImageKind kind, std::size_t bodyBytes)
{
    // The vector starts zeroed, which gives head byte 5 the zero that ValidImage insists on.
    std::vector<std::uint8_t> bytes(kImageHeadBytes + bodyBytes);
    std::copy_n("ZSIM", 4, bytes.begin());
    bytes[4] = static_cast<std::uint8_t>(kind);
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < bodyBytes; ++i) {
        // The kind offsets the pattern, and the value wraps at 256: for 'K' (75) the body starts
        // 75, 82, 89.
        const auto value = static_cast<std::uint8_t>(i * 7 + static_cast<std::uint8_t>(kind));
        bytes[kImageHeadBytes + i] = value;
        sum = static_cast<std::uint16_t>(sum + value);
    }
    Put16(bytes, 6, static_cast<std::uint32_t>(bodyBytes));
    Put16(bytes, 8, sum);
    return bytes;
}

// A vendor OUT request of 0xA0 at an address, as one script record.
std::vector<std::uint8_t> ScriptRecord(std::uint16_t address, std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> record(kScriptHead + data.size());
    std::copy_n("QSPT", 4, record.begin());
    Put32(record, 4, static_cast<std::uint32_t>(record.size()));
    Put16(record, 8, kScriptHead);
    record[15] = 0x40; // vendor, device, OUT
    record[16] = 0xA0;
    Put16(record, 18, address);
    Put32(record, 24, 1); // 1 s
    Put32(record, 28, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), record.begin() + kScriptHead);
    return record;
}

} // namespace

bool ValidImage(std::span<const std::uint8_t> memory, std::uint32_t address, ImageKind kind)
{
    // The head must fit before any of it is read.
    if (address + kImageHeadBytes > memory.size()) {
        return false;
    }
    const std::uint8_t* head = memory.data() + address;
    if (!std::equal(head, head + 4, "ZSIM") || head[4] != static_cast<std::uint8_t>(kind) ||
        head[5] != 0) {
        return false;
    }
    const std::size_t body = head[6] | head[7] << 8;
    // The length comes from the memory under test, so it is bounded before the sum loop relies on
    // it.
    if (address + kImageHeadBytes + body > memory.size()) {
        return false;
    }
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < body; ++i) {
        sum = static_cast<std::uint16_t>(sum + head[kImageHeadBytes + i]);
    }
    return sum == (head[8] | head[9] << 8);
}

FirmwareImage SimKeelImage()
{
    return {{0x0000, Image(ImageKind::Keel, 150)}};
}

FirmwareImage SimBaseImage()
{
    return {{0x0000, Image(ImageKind::Base, 200)}};
}

FirmwareImage SimVornFirmware()
{
    // The low image takes 310 bytes from address 0, well short of the high part at 0x2000.
    return {{0x0000, Image(ImageKind::Firmware, 300)},
            {controller::HighMemory, Image(ImageKind::High, 300)}};
}

std::vector<std::uint8_t> FirmwareFile(const FirmwareImage& image)
{
    std::vector<std::uint8_t> file;
    for (const auto& [address, bytes] : image) {
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
            // Every record has full size, and a short chunk leaves zeros behind it. An image of
            // 310 bytes gives four records of length 64 and one of 54, 340 bytes in all.
            std::vector<std::uint8_t> record(kRecordBytes);
            const std::size_t length = std::min(kChunk, bytes.size() - at);
            Put16(record, 0, static_cast<std::uint32_t>(length));
            Put16(record, 2, static_cast<std::uint32_t>(address + at));
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length,
                        record.begin() + 4);
            file.insert(file.end(), record.begin(), record.end());
        }
    }
    return file;
}

std::vector<std::uint8_t> BootScript(const FirmwareImage& image)
{
    const std::uint8_t hold[] = {1};
    const std::uint8_t run[] = {0};
    // The hold comes first and the run last, so the CPU cannot execute a partly loaded image. The
    // 160-byte Keel image gives chunks of 64, 64 and 32, five records with the two control
    // requests.
    std::vector<std::uint8_t> script = ScriptRecord(controller::CpuControl, hold);
    for (const auto& [address, bytes] : image) {
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
            const std::size_t length = std::min(kChunk, bytes.size() - at);
            const auto record =
                ScriptRecord(static_cast<std::uint16_t>(address + at),
                             std::span<const std::uint8_t>(bytes.data() + at, length));
            script.insert(script.end(), record.begin(), record.end());
        }
    }
    const auto last = ScriptRecord(controller::CpuControl, run);
    script.insert(script.end(), last.begin(), last.end());
    return script;
}

} // namespace zelmsim
