// Client proxy of a Programmer object (IProgrammer): each operation is one
// interface call with its arguments converted from the system's own types, and
// a fixed answer (E_FAIL, no call) while the proxy holds no interface.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <appframe/String.h>

#include <winsupport/ComProxy.h>

#include "Loftmere.h"

class ProgrammerPortProxy;

// The programmer capabilities block: four 32-bit words, little-endian on the
// wire. Word 0: acquire modes; word 1: target power switch and readback;
// word 2: firmware can be updated; word 3: chip families.
struct ProgrammerCapabilities {
    static constexpr size_t Size = 16;
    std::array<std::uint32_t, 4> words{};
};

class ProgrammerProxy : public winsupport::ComProxy<IProgrammer> {
public:
    // Creates a Programmer object by class id (in-process server).
    ProgrammerProxy();
    // Queries IProgrammer from `unknown` (which is not kept); null gives none.
    explicit ProgrammerProxy(IUnknown* unknown);
    // Adopts `programmer` without a reference: the proxy must not outlive it.
    explicit ProgrammerProxy(IProgrammer* programmer);

    // The port's pointer stays borrowed: the reference the object adds to it
    // is given back before this returns, so the caller must not release it.
    virtual HRESULT GetPort(IUnknown** port);
    virtual HRESULT PowerOff();
    virtual HRESULT GetPower(long* power);
    virtual HRESULT PowerOn();
    virtual HRESULT ReleaseChip();
    virtual HRESULT AcquireChip();
    virtual HRESULT SetLastError(const appframe::String& text);
    // The object's last-error text (empty when it keeps none).
    virtual HRESULT GetLastError(appframe::String& text);
    virtual ~ProgrammerProxy();
    // Passes the port proxy's interface (null when it has none).
    virtual HRESULT SetPort(const ProgrammerPortProxy& port);
    virtual HRESULT SetClearLed(long led, long onoff);
    virtual HRESULT SetPowerVoltage(const std::string& voltage);
    virtual HRESULT SetChipType(const std::string& chipType);
    virtual HRESULT SetProgrammingTarget(const std::string& target);
    virtual HRESULT SetAcquireMode(const std::string& mode);
    virtual HRESULT GetAcquireMode(std::string& mode);
    virtual HRESULT UpdateProgrammer(const std::string& arguments);
    virtual HRESULT GetProgrammerVersion(std::string& version);
    virtual HRESULT SetReport(IUnknown* sink);

    HRESULT GetChipType(std::string& chipType);
    HRESULT SetFailIndicator();
    HRESULT SetPassIndicator();
    HRESULT ClearPassFailIndicator();
    HRESULT GetProgramButtonState(long* state);
    HRESULT ClearProgrammerButtonState();
    // Fills the record only from a one-dimensional byte array of at least 16
    // bytes after a successful call; otherwise it stays as it was.
    HRESULT GetProgrammerCapabilities(ProgrammerCapabilities& capabilities);

    std::int32_t CreationNumber() const noexcept { return creationNumber_; }

private:
    std::int32_t creationNumber_;
};
