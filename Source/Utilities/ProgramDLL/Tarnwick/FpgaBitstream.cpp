// Reading scrambled FPGA bitstream files.
#include "FpgaBitstream.h"

#include <fstream>
#include <iterator>

#include <windows.h>

#include "PodLinkEnvironment.h"
#include "winsupport/Registry.h"
#include "winsupport/Utf8.h"

// A missing value and one of the wrong length both come back as nullopt, so the caller's message
// has to cover both cases.
std::optional<std::string> ReadBitstreamKey()
{
    const auto key = winsupport::OpenRegKey(HKEY_LOCAL_MACHINE, BitstreamKeySetting::kKeyPath);
    auto value = winsupport::ReadRegString(key.Get(), BitstreamKeySetting::kValueName);
    if (!value || value->size() != BitstreamKeySetting::kKeyLength) {
        return std::nullopt;
    }
    return value;
}

namespace {

// Stores the reason only if the caller asked for one, and returns false so that a failing step can
// report and leave in one statement.
bool Refused(std::string* why, std::string text)
{
    if (why) {
        *why = std::move(text);
    }
    return false;
}

} // namespace

bool ReadFpgaBitstream(const std::string& path, ByteVector& bitstream, std::string* why)
{
    bitstream.clear();
    std::optional<std::string> key;
    // With the switch set, key stays empty and the loop below takes the bytes as they are.
    if (!EnvironmentSwitchedOff("ZELMNODECRYPT")) {
        key = ReadBitstreamKey();
        if (!key) {
            return Refused(why, std::string("no FPGA bitstream key: the installation setting ") +
                                    BitstreamKeySetting::kValueName + " under HKEY_LOCAL_MACHINE\\" +
                                    BitstreamKeySetting::kKeyPath + " is missing or not " +
                                    std::to_string(BitstreamKeySetting::kKeyLength) +
                                    " characters long");
        }
    }
    std::ifstream file(winsupport::Utf8Path(path), std::ios::binary);
    if (!file) {
        return Refused(why, "the FPGA bitstream file " + path + " cannot be read");
    }
    const ByteVector content{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};

    bool synchronised = false;
    std::uint8_t previous = 0;
    for (std::size_t counter = 0; counter < content.size(); ++counter) {
        std::uint8_t byte = content[counter];
        if (key) {
            // The key position follows the file offset, dropped bytes included: the byte at offset
            // 20 is XORed with key character 20 % 18 = 2.
            byte ^= static_cast<std::uint8_t>((*key)[counter % BitstreamKeySetting::kKeyLength]);
        }
        if (synchronised) {
            // The pair is looked for before the reversal; from then on 0x01, for example, is
            // stored as 0x80.
            bitstream.push_back(ReverseBits(byte));
        } else if (previous == 0xFF && byte == 0xFF) {
            synchronised = true;
            // The first byte of the pair was passed over before the match was known, so both are
            // stored now.
            bitstream.push_back(ReverseBits(previous));
            bitstream.push_back(ReverseBits(byte));
        }
        previous = byte;
    }
    // An empty file also ends here, as the loop never ran.
    if (!synchronised) {
        bitstream.clear();
        return Refused(why, "the FPGA bitstream file " + path +
                                " holds no bitstream (a damaged file, or another key than its own)");
    }
    return true;
}
