// The pod behind any front end: pod registers, the two pod memories, the code
// memory the target runs from, and the target spaces behind the PodTarget seam.
// It applies what the command records ask; the front ends (parallel port, and
// later USB and the engine program) only carry the records to it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "PodAddressMap.h"
#include "pod/PodFaults.h"
#include "pod/PodTarget.h"

namespace zelmsim {

class PodModel {
public:
    PodModel();

    std::uint8_t Read(std::uint8_t space, std::uint16_t address);
    void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data);

    // The chip behind the target spaces; null puts the plain memories back.
    // The target is not owned and must outlive its attachment.
    void AttachTarget(PodTarget* target) noexcept;
    // Puts the plain memories back if `target` is still the one attached: a
    // chip that goes after its successor was attached leaves that one alone.
    void DetachTarget(const PodTarget* target) noexcept;
    // The pod's code memory (space 0x30): the program an attached target runs.
    std::span<const std::uint8_t> CodeMemory() const noexcept { return code_; }
    // A pod register as last written, with no read's side effects (the
    // status reports of the USB pods mirror them).
    std::uint8_t StoredRegister(std::uint16_t address) const { return registers_[address]; }
    // Whether the byte at this address must not show in the log.
    bool Conceals(std::uint8_t space, std::uint16_t address) const;

    void SetFaults(const PodFaults& faults) noexcept { faults_ = faults; }

private:
    std::uint8_t ReadRegister(std::uint16_t address);

    std::vector<std::uint8_t> registers_;
    std::vector<std::uint8_t> memory1_;
    std::vector<std::uint8_t> memory2_;
    std::vector<std::uint8_t> code_;
    PlainTarget plain_;
    PodTarget* target_;
    PodFaults faults_;
};

} // namespace zelmsim
