// The physical programmer behind a Programmer object: acquiring the target
// chip, target power, indicators, the capabilities block, acquire mode and
// chip type. This base answers PROG_E_NOTSUPPORTED to the hardware operations
// and carries the acquire retry loop; IceProgrammerHardware realises them on
// the pod.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

#include "Loftmere.h"

class ProgrammerPortProxy;
class ProgrammerProxy;
class ReportProxy;

// The programmer capabilities block: four 32-bit words. Word 0: acquire modes
// (bit 0 Reset, bit 1 Power Cycle, bit 2 Power Detect); word 1: target power
// (bit 0 switchable, bit 1 readable); word 2: non-zero when the firmware can
// be updated; word 3: chip families (bit 0 GILDER, bit 1 PALLET).
using CapabilityWords = std::array<std::uint32_t, 4>;

// The last error of an acquire that failed.
constexpr char kCantAcquireDevice[] = "Can't Acquire Device";

class ProgrammerHardware {
public:
    // Attempts of AcquireChip before it gives up.
    static constexpr long AcquireAttempts = 20;

    ProgrammerHardware();
    ProgrammerHardware(const ProgrammerHardware&) = delete;
    ProgrammerHardware& operator=(const ProgrammerHardware&) = delete;
    virtual ~ProgrammerHardware();

    virtual HRESULT PowerOff();
    virtual HRESULT PowerOn();
    // Writes 0 to `power` in the base.
    virtual HRESULT GetPower(long& power);
    // The power as far as the hardware knows it without asking the pod (for
    // a reading while another thread's operation uses the link); GetPower's
    // answer in the base, which asks nothing.
    virtual HRESULT KnownPower(long& power);
    virtual HRESULT ReleaseChip();
    // AcquireAttempt with delay index 0, 1, ... until one succeeds or
    // AcquireAttempts have failed; the last attempt's answer.
    virtual HRESULT AcquireChip();
    virtual HRESULT AcquireAttempt(long delayIndex);
    virtual HRESULT SetLastError(const std::string& text);
    virtual HRESULT SetAcquireMode(const std::string& mode);
    virtual HRESULT GetAcquireMode(std::string& mode);
    // Binds the hardware to its Programmer, which owns it: an adopting
    // programmer proxy (no reference) and a proxy of the Programmer's port.
    virtual HRESULT Attach(IProgrammer* owner);
    virtual HRESULT SetPassIndicator();
    virtual HRESULT SetFailIndicator();
    virtual HRESULT ClearPassFailIndicator();
    // Leaves `state` as it is: no programmer here has a button to read.
    virtual HRESULT GetProgramButtonState(long& state);
    virtual HRESULT ClearProgrammerButtonState();
    virtual HRESULT SetReport(IUnknown* sink);
    virtual HRESULT GetProgrammerCapabilities(CapabilityWords& words);
    virtual HRESULT UpdateProgrammer(const std::string& arguments);
    virtual HRESULT SetChipType(const std::string& chipType);

    const std::string& LastError() const noexcept { return lastError_; }
    const std::string& ChipType() const noexcept { return chipType_; }

protected:
    ProgrammerPortProxy* Port() const noexcept { return port_.get(); }
    ProgrammerProxy* Owner() const noexcept { return owner_.get(); }

private:
    std::unique_ptr<ReportProxy> report_;
    std::unique_ptr<ProgrammerPortProxy> port_;
    std::unique_ptr<ProgrammerProxy> owner_;
    std::string acquireMode_;
    std::string lastError_;
    std::string chipType_ = "FENWICK";
};
