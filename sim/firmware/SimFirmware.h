// The simulated pods' firmware: the images the pod link downloads into the
// Vorn pod (icekeel.fwm, the base image, and icevornfirmware.fwm), the image
// the driver's firmware script (ZELMADA.SPT) loads into the older pod, and
// the check a simulated controller applies before it runs an image.
//
// An image is valid at an address when it starts with "ZSIM", its kind
// character and a zero byte, then its body length n and the 16-bit sum of
// its n body bytes (both little-endian), then the body. The shipped files
// beside this header are made from here by tools/MakeSimFirmware; a test
// checks they still match.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace zelmsim {

enum class ImageKind : char {
    Keel = 'K',     // the older pod's firmware, loaded by the boot script
    Base = 'B',     // the Vorn pod's base image
    Firmware = 'F', // the Vorn firmware's low part
    High = 'H',     // the Vorn firmware's high part
};

namespace controller {
constexpr std::uint16_t SerialArea = 0x1FC0; // 8 bytes
constexpr std::uint16_t HighMemory = 0x2000;
constexpr std::uint16_t CpuControl = 0xE600; // 1 holds the CPU, 0 runs it
constexpr std::size_t MemorySize = 0x10000;
} // namespace controller

constexpr std::size_t kImageHeadBytes = 10;

bool ValidImage(std::span<const std::uint8_t> memory, std::uint32_t address, ImageKind kind);

// Load addresses and bytes.
using FirmwareImage = std::map<std::uint16_t, std::vector<std::uint8_t>>;

FirmwareImage SimKeelImage();
FirmwareImage SimBaseImage();
FirmwareImage SimVornFirmware();

// The pod link's firmware image file: 68-byte records (length, address,
// 64 data bytes), each chunk of an entry at most 64 bytes.
std::vector<std::uint8_t> FirmwareFile(const FirmwareImage& image);
// The driver's firmware script that boots an older pod: hold the CPU, one
// 0xA0 request per 64-byte chunk of the image, run the CPU.
std::vector<std::uint8_t> BootScript(const FirmwareImage& image);

inline constexpr char kBaseImageFile[] = "icekeel.fwm";
inline constexpr char kVornFirmwareFile[] = "icevornfirmware.fwm";
inline constexpr char kBootScriptFile[] = "ZELMADA.SPT";

} // namespace zelmsim
