// The programmer hardware on the pod link: acquires the target through the
// pod's acquire registers, switches and reads target power, and reports the
// pod programmer's capabilities (Reset and Power Cycle, both chip families).
//
// Every register access is one link transaction on pod space 0x00; a failing
// link throws CZelmException, which the Programmer answers with E_FAIL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ProgrammerHardware.h"

class IceHighWayProxy;

class IceProgrammerHardware : public ProgrammerHardware {
public:
    IceProgrammerHardware();
    ~IceProgrammerHardware() override;

    HRESULT PowerOff() override;
    HRESULT PowerOn() override;
    // 2 when target power is on, 0 when it is off. A read the link refuses
    // (another thread's operation began) answers KnownPower.
    HRESULT GetPower(long& power) override;
    // From the target control register as this hardware last read or wrote
    // it; PROG_E_BUSY before it has.
    HRESULT KnownPower(long& power) override;
    HRESULT ReleaseChip() override;
    // One acquire sequence; delay index d sets the pod's acquire window to
    // (d + 1) x 3125. Takes at least 311 ms (611 ms in mode "Power").
    HRESULT AcquireAttempt(long delayIndex) override;
    // Any mode but exactly "Power" powers the target off at once.
    HRESULT SetAcquireMode(const std::string& mode) override;
    HRESULT Attach(IProgrammer* owner) override;
    HRESULT GetProgrammerCapabilities(CapabilityWords& words) override;
    // "Ice-Kost" for the older USB pod, "IceVorn" for any other.
    HRESULT GetProgrammerVersion(std::string& version);

    // The pod programmer's capabilities: words 0, 1 and 3.
    static constexpr std::uint32_t AcquireModes = 0x3;  // Reset, Power Cycle
    static constexpr std::uint32_t TargetPower = 0x0;   // neither switched nor read
    static constexpr std::uint32_t ChipFamilies = 0x3;  // GILDER and PALLET

private:
    void SendAcquirePreamble();
    // The target control register's status, read with pod register 0x130
    // bit 0 set for the read; 0xFF when nothing answers.
    std::uint8_t ReadTargetStatus();
    void Write(std::uint16_t podRegister, std::uint8_t value);
    std::uint8_t Read(std::uint8_t space, std::uint16_t address);
    static long PowerOf(std::uint8_t targetControl) noexcept;

    std::unique_ptr<IceHighWayProxy> transport_;
    // The target control register as last read or written here; -1: unknown.
    std::atomic<int> targetControl_{-1};
};
