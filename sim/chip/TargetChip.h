// The simulated target chip behind the pod's target spaces: its IO registers
// (two banks), 2 KB of RAM, flash in banks of 64-byte blocks with 2 protection
// bits per block, the supervisory program with its calls, the acquire state
// and the busy bit of pod register 0x100.
//
// Protection codes (2 bits per block, the lowest block in the lowest bits):
// 3 none, 2 write-protected, 1 and 0 read- and write-protected.
//
// A call is entered by the run write (0x12 to target register 0xFF) when the
// chip is acquired and code memory 0-4 hold 0x30; it then counts as busy until
// it finishes, at a read of pod register 0x100, and only then takes effect.
// A halt (0x13) before that cancels it. Every delay is counted in reads of
// 0x100, unless the real-time knob asks for the calls' time budgets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip/ChipFaults.h"
#include "chip/ChipPreset.h"
#include "pod/PodEvent.h"
#include "pod/PodModel.h"
#include "pod/PodTarget.h"

namespace zelmsim {

// Error bytes the supervisory program leaves in RAM 0xF8.
namespace chiperror {
constexpr std::uint8_t Key1 = 0xE1;          // F8 is not Key1
constexpr std::uint8_t Key2 = 0xE2;          // F9 is not Key2 (ProtectKey2 for function 4)
constexpr std::uint8_t RegisterBlock = 0xE3; // F4-F6 are not 3, 0, 0x60 (0xC0 for function 4)
constexpr std::uint8_t Bank = 0xE4;          // upper IO 0xFA names no bank
constexpr std::uint8_t Block = 0xE5;         // FA names no block of the bank
constexpr std::uint8_t Timing = 0xE6;        // strict timing: FC or FE is wrong
constexpr std::uint8_t Function = 0xE7;      // no such function on this chip
constexpr std::uint8_t WriteProtected = 0xE8;
constexpr std::uint8_t NotErased = 0xE9; // a write would turn a 0 bit into 1
constexpr std::uint8_t ReadProtected = 0xEA;
} // namespace chiperror

class TargetChip final : public PodTarget {
public:
    // Powers up with erased flash, no protection and RAM full of the pattern knob.
    TargetChip(const ChipPreset& preset, const PortLog& log, const ChipFaults& faults = {});
    ~TargetChip() override;
    TargetChip(const TargetChip&) = delete;
    TargetChip& operator=(const TargetChip&) = delete;

    // Puts the chip behind the model's target spaces.
    void AttachTo(PodModel& model) noexcept;
    // New knobs apply from the next call (the RAM pattern from the next power-up).
    void SetFaults(const ChipFaults& faults);
    const ChipFaults& Faults() const noexcept { return faults_; }

    // Replaces the flash (or each bank's protection bytes, one bank after the
    // other) by the bytes, the rest erased (unprotected); false, changing
    // nothing, when they do not fit. What an emulator loads from its files.
    bool LoadFlash(std::span<const std::uint8_t> bytes);
    bool LoadProtection(std::span<const std::uint8_t> bytes);

    // Called at quiet points (a halt, an acquire status read, an acquire
    // register write, FlushState) when the chip's state has changed.
    void SetStateListener(std::function<void(const TargetChip&)> listener);
    void FlushState();

    // The pod's view.
    std::uint8_t ReadTarget(std::uint8_t space, std::uint16_t address) override;
    void WriteTarget(std::uint8_t space, std::uint16_t address, std::uint8_t data) override;
    void PodRegisterWritten(std::uint16_t address, std::uint8_t data) override;
    std::uint8_t PodRegisterRead(std::uint16_t address, std::uint8_t stored) override;
    // RAM 0xF8 and 0xF9 carry the keys into every call.
    bool Conceals(std::uint8_t space, std::uint16_t address) const override;

    // What tests look at.
    const ChipPreset& Preset() const noexcept { return preset_; }
    bool Acquired() const noexcept { return acquired_; }
    bool Running() const noexcept { return running_; }
    bool Powered() const noexcept;
    std::uint32_t Attempts() const noexcept { return attempts_; }
    std::uint32_t CallsFinished() const noexcept { return callsFinished_; }
    std::span<const std::uint8_t> Flash() const noexcept { return flash_; }
    std::span<const std::uint8_t> Bank(std::uint32_t bank) const;
    // Each bank's protection bytes, one bank after the other.
    std::vector<std::uint8_t> Protection() const;
    std::span<const std::uint8_t> SupervisoryArea(std::uint32_t bank) const;
    std::uint8_t Io(bool upper, std::uint8_t reg) const noexcept;
    std::uint8_t Ram(std::uint16_t address) const noexcept;
    // What the acquire sequence last wrote to pod register 0x130-0x132 or 0x181-0x184.
    std::uint8_t PodRegister(std::uint16_t address) const noexcept;
    // The timings the chip expects, from its own calibration bytes.
    std::int32_t EraseTiming() const noexcept;
    std::int32_t WriteTiming() const noexcept;

    // A call's time budget in milliseconds, by function: what the real-time
    // knob makes a call take (at 100 %).
    static std::uint32_t BudgetMs(std::uint8_t function) noexcept;

    static constexpr std::size_t kRamSize = 2048;
    static constexpr std::size_t kSupervisoryAreaSize = 256;
    static constexpr std::uint8_t kClockCode = 86;

private:
    using Clock = std::chrono::steady_clock;

    bool UpperBank() const noexcept { return select_ == 0x10; }
    void ControlWrite(std::uint8_t data);
    void StartCall();
    void FinishCall();
    void CancelCall();
    std::uint8_t Check(std::uint8_t function) const;
    bool TimingMatches(std::uint8_t function) const;
    std::uint8_t Execute(std::uint8_t function);
    std::uint8_t ReadBlock(std::uint32_t bank, std::uint8_t block);
    std::uint8_t WriteBlock(std::uint32_t bank, std::uint8_t block);
    std::uint8_t FlashByte(std::uint32_t bank, std::uint32_t offset) const;
    std::uint8_t ProtectionCode(std::uint32_t bank, std::uint32_t block) const;
    bool TryAcquire();
    bool PreambleInCode() const;
    void Release(const char* why);
    void PowerChanged(bool wasPowered);
    void Changed() noexcept { ++changes_; }
    void QuietPoint();

    ChipPreset preset_;
    PortLog log_;
    ChipFaults faults_;
    PodModel* model_ = nullptr;

    std::array<std::uint8_t, 256> lower_{};
    std::array<std::uint8_t, 256> upper_{};
    std::uint8_t select_ = 0; // IO 0xF7, in both banks
    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> supervisory_; // 256 bytes per bank; protection at 0

    // Acquire: copies of the pod registers, and what happened since the last
    // 1 written to 0x132.
    std::array<std::uint8_t, 0x200> pod_{};
    bool strobeLow_ = false;  // 0x130 written with bit 3 clear
    bool strobeRose_ = false; // then with bit 3 set
    bool acquired_ = false;
    std::uint32_t attempts_ = 0;

    bool running_ = false;
    bool inCall_ = false; // running the supervisory program
    bool neverFinishes_ = false;
    std::uint32_t pollReads_ = 0;
    std::uint32_t finishAt_ = 1;
    std::optional<Clock::time_point> notBefore_;
    std::uint32_t callsFinished_ = 0;

    std::function<void(const TargetChip&)> listener_;
    std::uint64_t changes_ = 0;
    std::uint64_t reportedChanges_ = 0;
    bool reportedRunning_ = false;
};

} // namespace zelmsim
