// Bitstreams of the simulated pods, made the same way every time.
#include "bitstreams/SimBitstreams.h"

#include <string>

namespace zelmsim {

namespace {

// The inputs a simulated file is made from. The same recipe gives the same bytes on every run, and
// a change to any field except the name changes the content.
struct Recipe {
    const char* fileName;
    const char* header;
    std::size_t dataBytes;
    std::uint32_t seed;
};

Recipe RecipeOf(BitstreamKind kind) noexcept
{
    if (kind == BitstreamKind::Linden) {
        return {"linden.vxd", "Zelm simulated Vorn pod FPGA configuration; design linden;\r\n",
                4096, 0x4C494E44u};
    }
    return {"trowel.vxd", "Zelm simulated parallel-port pod FPGA configuration; design trowel;\r\n",
            3072, 0x54524F57u};
}

} // namespace

const char* BitstreamFileName(BitstreamKind kind) noexcept
{
    return RecipeOf(kind).fileName;
}

std::uint8_t ReverseBitOrder(std::uint8_t byte) noexcept
{
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // Bit 0 goes in first and is shifted up to bit 7, so 0x13 becomes 0xC8.
        reversed = static_cast<std::uint8_t>(reversed << 1 | ((byte >> bit) & 1));
    }
    return reversed;
}

std::vector<std::uint8_t> PlainBitstreamFile(BitstreamKind kind)
{
    const Recipe recipe = RecipeOf(kind);
    const std::string header = recipe.header;
    std::vector<std::uint8_t> file(header.begin(), header.end()); // text: no 0xFF byte
    file.push_back(0xFF);
    file.push_back(0xFF);
    std::uint32_t state = recipe.seed;
    for (std::size_t i = 0; i < recipe.dataBytes; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which keeps the sequence the same everywhere. The
        // top byte is used because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        file.push_back(static_cast<std::uint8_t>(state >> 24));
    }
    return file;
}

std::vector<std::uint8_t> PreparedBitstream(BitstreamKind kind)
{
    const std::vector<std::uint8_t> file = PlainBitstreamFile(kind);
    std::vector<std::uint8_t> prepared;
    for (std::size_t i = 1; i < file.size(); ++i) {
        // The header holds no 0xFF, so the first pair found is the one pushed after it; the data
        // may hold further pairs.
        if (file[i - 1] == 0xFF && file[i] == 0xFF) {
            // Starts at i - 1 to keep both synchronisation bytes. Linden thus yields 2 + 4096 =
            // 4098 bytes.
            for (std::size_t j = i - 1; j < file.size(); ++j) {
                prepared.push_back(ReverseBitOrder(file[j]));
            }
            break;
        }
    }
    return prepared;
}

std::vector<std::uint8_t> ScrambleBitstream(std::vector<std::uint8_t> bytes, std::string_view key)
{
    // An empty key leaves the bytes as they are and never reaches the modulo by zero. Scrambling
    // twice with one key restores the input.
    for (std::size_t i = 0; i < bytes.size() && !key.empty(); ++i) {
        bytes[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
    }
    return bytes;
}

std::vector<std::uint8_t> BitstreamFile(BitstreamKind kind)
{
    return ScrambleBitstream(PlainBitstreamFile(kind), kTestBitstreamKey);
}

} // namespace zelmsim
