// Fuzz target: any text through the Intel HEX loader. A load either fails and
// leaves both outputs empty, or gives an image whose check value is the sum
// of its flash bytes and which the writer writes back to the same flash.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "IntelHexImage.h"

namespace {

void Require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    IntelHexImage image;
    IntelHexImage::Bytes flash{0x55};
    IntelHexImage::Bytes protection{0x66};
    if (image.Load(in, flash, protection) != S_OK) {
        Require(flash.empty() && protection.empty() && image.Checksum() == 0);
        return 0;
    }
    Require(!flash.empty() && !protection.empty());
    Require(image.Checksum() == IntelHexImage::ByteSum16(flash));

    // Whole rows within the writer's range come back unchanged.
    if (flash.size() % IntelHexImage::RowLength != 0 || flash.size() > IntelHexImage::MaxWriteSize) {
        return 0;
    }
    std::ostringstream out;
    Require(image.WriteImage(out, flash, protection, 0, 0xFF) == S_OK);
    std::istringstream written(out.str());
    IntelHexImage reloaded;
    IntelHexImage::Bytes flashAgain;
    IntelHexImage::Bytes protectionAgain;
    Require(reloaded.Load(written, flashAgain, protectionAgain) == S_OK);
    Require(flashAgain == flash && reloaded.Checksum() == image.Checksum());
    return 0;
}
