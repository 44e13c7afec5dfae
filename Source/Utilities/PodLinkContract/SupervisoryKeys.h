// The unlock keys of the chip's supervisory program: every supervisory call
// carries Key1 and Key2 (the protect call ProtectKey2 in place of Key2).
//
// They live in one setting of the installation, written by the product's
// setup: the 3-byte binary value SUPERVISORY_KEYS (Key1, Key2, ProtectKey2 in
// that order) under HKEY_LOCAL_MACHINE\Software\Varnhet\Zelm Programmer\Device Operations.
// Key1 is never 0: a call that times out leaves Key1 where the chip writes its
// error byte, so a zero Key1 would read as success. The simulated chip reads
// the same setting. The keys are never put into texts, rows or logs.
//
// Header-only, so that the simulation's port kit reads the setting the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <windows.h>

#include <winsupport/Registry.h>

namespace SupervisoryKeySetting {
constexpr char kKeyPath[] = "Software\\Varnhet\\Zelm Programmer\\Device Operations";
constexpr char kValueName[] = "SUPERVISORY_KEYS";
constexpr std::size_t kLength = 3;
// What a user reads when the setting is missing or malformed.
constexpr char kMissingText[] =
    "no supervisory keys: the installation setting SUPERVISORY_KEYS (3 bytes, Key1 not 0) under "
    "HKEY_LOCAL_MACHINE\\Software\\Varnhet\\Zelm Programmer\\Device Operations is missing or "
    "malformed";
} // namespace SupervisoryKeySetting

struct SupervisoryKeys {
    std::uint8_t key1 = 0;
    std::uint8_t key2 = 0;
    std::uint8_t protectKey2 = 0;

    bool operator==(const SupervisoryKeys&) const = default;
};

// The keys from the setting's bytes; none unless there are exactly three and
// Key1 is not 0.
inline std::optional<SupervisoryKeys> ParseSupervisoryKeys(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != SupervisoryKeySetting::kLength || bytes[0] == 0) {
        return std::nullopt;
    }
    return SupervisoryKeys{bytes[0], bytes[1], bytes[2]};
}

// The keys of the installation; none when the setting is missing or malformed.
inline std::optional<SupervisoryKeys> ReadSupervisoryKeys()
{
    const auto key = winsupport::OpenRegKey(HKEY_LOCAL_MACHINE, SupervisoryKeySetting::kKeyPath);
    const auto bytes = winsupport::ReadRegBinary(key.Get(), SupervisoryKeySetting::kValueName);
    return bytes ? ParseSupervisoryKeys(*bytes) : std::nullopt;
}
