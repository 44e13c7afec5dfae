// The flash-file text the pod link writes for the engine ("flash_image.rom",
// "flash_prot.rom") and the engine's flash input file: each byte as two
// hexadecimal digits, bytes separated by blanks and line ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zelmsim {

// The bytes of a flash-file text; none when anything but pairs of hex digits
// and white space stands in it.
std::optional<std::vector<std::uint8_t>> ParseFlashFileText(std::string_view text);

} // namespace zelmsim
