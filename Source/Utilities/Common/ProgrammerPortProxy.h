// Client proxy of a ProgrammerPort object (IProgrammerPort): each operation is
// one interface call with its arguments converted from the system's own types,
// and a fixed answer (E_FAIL, no call) while the proxy holds no interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <appframe/String.h>

#include <winsupport/ComProxy.h>

#include "Loftmere.h"

class ProgrammerPortProxy : public winsupport::ComProxy<IProgrammerPort> {
public:
    // Creates a ProgrammerPort object by class id (in-process server).
    ProgrammerPortProxy();
    // Queries IProgrammerPort from `unknown` (which is not kept); null gives none.
    explicit ProgrammerPortProxy(IUnknown* unknown);
    // Adopts `port` without a reference: the proxy must not outlive it.
    explicit ProgrammerPortProxy(IProgrammerPort* port);

    virtual ~ProgrammerPortProxy();
    // S_OK whatever the object answered.
    virtual HRESULT ClosePort();
    // S_OK with the object's text; without an interface a fixed text and E_FAIL.
    virtual HRESULT GetLastError(appframe::String& text);
    // `isOpen` is 0 unless the object sets it.
    virtual HRESULT IsPortOpen(long* isOpen);
    virtual HRESULT OpenPort(const std::string& portName);
    virtual HRESULT SetDirectory(const std::string& installDirectory);
    // The port names in the object's order. An answer that holds no array of
    // names gives S_OK with no names; a failure gives E_FAIL with no names.
    virtual HRESULT GetPorts(std::vector<std::string>& ports);
    virtual HRESULT USBUnRegisterNotification(const std::vector<long>& handles);
    // The handles are emptied, then filled from a 32-bit array; a success
    // without one answers NoHandleArray.
    virtual HRESULT USBRegisterNotification(long window, std::vector<long>& handles);
    virtual HRESULT SetReport(IUnknown* sink);
    virtual HRESULT SetOptions(appframe::String options);
    // The held pointer (possibly null), no reference added; no call.
    virtual HRESULT GetInterface(IProgrammerPort** port) const;

    HRESULT CheckPort(long value);
    // The transport's IUnknown after a successful call, else null. Borrowed:
    // the reference the object adds is given back before this returns.
    IUnknown* GetTransport();

    std::int32_t CreationNumber() const noexcept { return creationNumber_; }

    // USBRegisterNotification's answer when the object gave no handle array.
    static constexpr HRESULT NoHandleArray = static_cast<HRESULT>(0x80010007);

private:
    std::int32_t creationNumber_;
};
