// Test HEX images: flash bytes of a pattern, and the Intel HEX text of any
// flash bytes with the layout the application reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <IntelHexImage.h>

// The flash bytes of a test image: a pattern, and its 16-bit sum.
inline std::vector<unsigned char> Pattern(size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return bytes;
}

inline std::uint16_t Sum16(const std::vector<unsigned char>& bytes)
{
    return IntelHexImage::ByteSum16(bytes);
}

// An Intel HEX image of exactly these flash bytes (any length), protection
// bytes 0xFF and the right check value.
inline std::string HexText(const std::vector<unsigned char>& flash)
{
    std::ostringstream out;
    for (size_t offset = 0; offset < flash.size(); offset += 64) {
        const size_t length = std::min<size_t>(64, flash.size() - offset);
        IntelHexImage::WriteRecord(
            out, static_cast<std::uint16_t>(offset), 0,
            IntelHexImage::Bytes(flash.begin() + offset, flash.begin() + offset + length));
    }
    IntelHexImage::Bytes upper;
    IntelHexImage::AppendU16BE(upper, 0x0010);
    IntelHexImage::WriteRecord(out, 0, 4, upper);
    IntelHexImage::WriteRecord(out, 0, 0, IntelHexImage::Bytes(64, 0xFF));
    upper.clear();
    IntelHexImage::AppendU16BE(upper, 0x0020);
    IntelHexImage::WriteRecord(out, 0, 4, upper);
    IntelHexImage::Bytes check;
    IntelHexImage::AppendU16BE(check, Sum16(flash));
    IntelHexImage::WriteRecord(out, 0, 0, check);
    IntelHexImage::WriteRecord(out, 0, 1, {});
    return out.str();
}
