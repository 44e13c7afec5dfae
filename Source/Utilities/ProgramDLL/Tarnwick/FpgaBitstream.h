// Scrambled FPGA bitstream files (trowel.vxd, linden.vxd) and their reader,
// which turns a file into the bytes a transport's ProgramFPGA sends to a pod.
//
// The scrambling key is the product's key, the one the delivered files were
// scrambled with. It lives in one setting: the 18-character string value
// FPGA_BITSTREAM_KEY under HKEY_LOCAL_MACHINE\Software\Varnhet\Zelm Programmer\Pod Link,
// written by the product's setup. With ZELMNODECRYPT set to a value that
// begins with a lower-case "n" the files are read unscrambled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "IceCommandRecord.h"

namespace BitstreamKeySetting {
constexpr char kKeyPath[] = "Software\\Varnhet\\Zelm Programmer\\Pod Link";
constexpr char kValueName[] = "FPGA_BITSTREAM_KEY";
constexpr std::size_t kKeyLength = 18;
} // namespace BitstreamKeySetting

// The scrambling key from its setting; empty when the setting is missing or
// does not hold exactly 18 characters.
std::optional<std::string> ReadBitstreamKey();

// Descrambles the file, drops everything in front of the first two
// consecutive 0xFF bytes and bit-reverses every byte from there on. True when
// that synchronisation pair was found; otherwise false with `bitstream` empty
// (also for a missing file, or a missing key while descrambling is on), and
// then `why`, when given, says which of these it was.
bool ReadFpgaBitstream(const std::string& path, ByteVector& bitstream,
                       std::string* why = nullptr);

// Bit 7 becomes bit 0, bit 6 bit 1, and so on.
constexpr std::uint8_t ReverseBits(std::uint8_t byte) noexcept
{
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        reversed = static_cast<std::uint8_t>(reversed << 1 | ((byte >> bit) & 1));
    }
    return reversed;
}
