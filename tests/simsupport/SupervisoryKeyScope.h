// The supervisory key setting of the installation for one test, with test
// keys, and what the simulated chip is told to expect.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "chip/ChipFaults.h"

namespace simtest {

// Test keys: Key1, Key2, ProtectKey2. Not the product's.
inline constexpr zelmsim::ChipKeys kTestSupervisoryKeys{0x5A, 0xC3, 0x3C};

// Sets the setting's raw bytes for a scope (nullopt: removes the value) and
// puts back what was there.
class SupervisoryKeyScope {
public:
    explicit SupervisoryKeyScope(std::optional<std::vector<std::uint8_t>> bytes = Bytes(kTestSupervisoryKeys));
    ~SupervisoryKeyScope();
    SupervisoryKeyScope(const SupervisoryKeyScope&) = delete;
    SupervisoryKeyScope& operator=(const SupervisoryKeyScope&) = delete;

    static std::vector<std::uint8_t> Bytes(const zelmsim::ChipKeys& keys)
    {
        return {keys.key1, keys.key2, keys.protectKey2};
    }

private:
    std::optional<std::vector<std::uint8_t>> saved_;
};

} // namespace simtest
