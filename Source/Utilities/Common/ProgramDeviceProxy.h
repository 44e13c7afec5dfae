// Client proxy of a ProgramDevice object (IProgramDevice): each operation is
// one interface call with its arguments converted from the system's own types,
// and a fixed answer (E_FAIL, no call) while the proxy holds no interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <appframe/String.h>

#include <winsupport/ComProxy.h>

#include "Loftmere.h"

class ProgrammerProxy;

// One cell of read-back program data: bits 0-7 the flash byte, bits 8-15 the
// status of its block's read (0: read normally). Crosses COM as VT_I2.
using ReadBackCell = std::uint16_t;

class ProgramDeviceProxy : public winsupport::ComProxy<IProgramDevice> {
public:
    // Creates a ProgramDevice object by class id (in-process server).
    ProgramDeviceProxy();
    // Queries IProgramDevice from `unknown` (which is not kept); null gives none.
    explicit ProgramDeviceProxy(IUnknown* unknown);
    // Adopts `device` without a reference: the proxy must not outlive it.
    explicit ProgramDeviceProxy(IProgramDevice* device);

    virtual HRESULT Verify();
    virtual HRESULT SetSiliconId(const std::string& siliconId);
    virtual HRESULT RunProgrammer();
    virtual HRESULT SetHexFile(const std::string& path);
    // The held pointer (possibly null), no reference added; no call.
    virtual HRESULT GetInterface(IProgramDevice** device) const;
    // Calls Close on the held interface, owned or not, then releases it if owned.
    virtual ~ProgramDeviceProxy();
    // S_OK with the object's text; without an interface a fixed text and E_FAIL.
    virtual HRESULT GetLastError(appframe::String& text);
    virtual HRESULT SetProgrammer(const ProgrammerProxy& programmer);
    virtual HRESULT SetProgrammer(IUnknown* programmer);
    // Borrowed: the reference the object adds is given back before this returns.
    virtual HRESULT GetProgrammer(IUnknown** programmer);
    virtual HRESULT Checksum(long lastBlock, long* checksum);
    virtual HRESULT Protect();
    virtual HRESULT Erase();
    virtual HRESULT Calibrate();
    virtual HRESULT ReadSiliconId(std::string& siliconId);
    virtual HRESULT Program();
    virtual HRESULT PowerOff();
    virtual HRESULT PowerOn();
    virtual HRESULT GetPower(long* power);
    virtual HRESULT SetLastError(const appframe::String& text);
    // After a success both vectors become the two returned arrays; a failure,
    // or an answer that is not a 16-bit and a byte array, leaves both as they
    // were (the latter answers E_FAIL).
    virtual HRESULT ReadProgram(long firstBlock, long blockCount, std::vector<ReadBackCell>& cells,
                                std::vector<unsigned char>& protection);
    virtual HRESULT SetReport(IUnknown* sink);

    // The Deviceops object's IUnknown after a successful call, else null;
    // borrowed like GetProgrammer's.
    IUnknown* GetDeviceops();

    std::int32_t CreationNumber() const noexcept { return creationNumber_; }

private:
    std::int32_t creationNumber_;
};
