// The FPGA bitstreams of the simulated pods and the test key they are
// scrambled with. The files trowel.vxd and linden.vxd beside this header are
// made from here by tools/MakeSimBitstreams; a test checks they still match.
//
// The test key is the simulation's own: it is not the product's key, and the
// pod link reads whichever key its setting holds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelmsim {

inline constexpr std::string_view kTestBitstreamKey = "ZELM-SIM-TEST-KEY!";
static_assert(kTestBitstreamKey.size() == 18);

enum class BitstreamKind {
    Trowel, // parallel-port pod and older USB pod
    Linden, // Vorn pod
};

const char* BitstreamFileName(BitstreamKind kind) noexcept;

// The file's content before scrambling: a text header, the two 0xFF
// synchronisation bytes, then the configuration data.
std::vector<std::uint8_t> PlainBitstreamFile(BitstreamKind kind);

// What the PC sends to the FPGA: the plain file from the synchronisation pair
// on, every byte bit-reversed. The simulated FPGA accepts exactly this.
std::vector<std::uint8_t> PreparedBitstream(BitstreamKind kind);

// Byte n of the file XOR key character n mod the key length.
std::vector<std::uint8_t> ScrambleBitstream(std::vector<std::uint8_t> bytes, std::string_view key);

// The scrambled file as shipped.
std::vector<std::uint8_t> BitstreamFile(BitstreamKind kind);

std::uint8_t ReverseBitOrder(std::uint8_t byte) noexcept;

} // namespace zelmsim
