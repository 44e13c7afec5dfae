// The seam behind the pod's target spaces: what answers target registers
// (space 0x10) and target RAM (space 0x20), and what watches the pod registers
// that concern the target. A chip model attaches here; until one does, the pod
// uses PlainTarget, two plain memories.
#pragma once

#include <cstdint>
#include <vector>

namespace zelmsim {

class PodTarget {
public:
    virtual ~PodTarget() = default;

    // Space 0x10 (target registers) and space 0x20 (target RAM).
    virtual std::uint8_t ReadTarget(std::uint8_t space, std::uint16_t address) = 0;
    virtual void WriteTarget(std::uint8_t space, std::uint16_t address, std::uint8_t data) = 0;

    // Every write to a pod register (space 0x00), after the pod stored it:
    // acquire, reset and power (0x130-0x132, 0x181-0x184) reach the target here.
    virtual void PodRegisterWritten(std::uint16_t /*address*/, std::uint8_t /*data*/) {}
    // Every read of a pod register but the link test register: the target may
    // change what the pod reports, such as the busy bit 3 of register 0x100.
    virtual std::uint8_t PodRegisterRead(std::uint16_t /*address*/, std::uint8_t stored)
    {
        return stored;
    }
    // Whether a target byte must not show in the log: a chip's unlock keys
    // travel through its RAM.
    virtual bool Conceals(std::uint8_t /*space*/, std::uint16_t /*address*/) const
    {
        return false;
    }
};

// Target registers as 64 KB and target RAM as 8 pages of 256 bytes (the
// address taken modulo 2 KB), both plain memories.
class PlainTarget final : public PodTarget {
public:
    std::uint8_t ReadTarget(std::uint8_t space, std::uint16_t address) override;
    void WriteTarget(std::uint8_t space, std::uint16_t address, std::uint8_t data) override;

    static constexpr std::size_t kRamSize = 8 * 256;

private:
    std::vector<std::uint8_t> registers_ = std::vector<std::uint8_t>(0x10000);
    std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(kRamSize);
};

} // namespace zelmsim
