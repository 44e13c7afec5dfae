// Proxy of the pod link (IIceHighWay of Tarnwick's IceHighWay object). The
// link reports a failing transfer as a CZelmException, which its method
// answers with the exception's code and text (comserver's guards) and this
// proxy raises again unchanged; the proxy raises the same exception itself
// when a write fails or a range read answers no byte array, so an operation on
// a link that lost its transport stops as it does on a link error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <appframe/String.h>
#include <winsupport/ComProxy.h>

#include "Tarnwick.h"

class IceHighWayProxy : public winsupport::ComProxy<IIceHighWay> {
public:
    using Bytes = std::vector<unsigned char>;

    // Creates Tarnwick's IceHighWay object by class id (in-process).
    IceHighWayProxy();
    // Queries IIceHighWay from `unknown` (which is not kept); null gives none.
    explicit IceHighWayProxy(IUnknown* unknown);

    // Appends the link's port names to `ports`, which is not emptied first. A
    // failure is answered and appends nothing.
    virtual HRESULT GetIcePorts(std::vector<std::string>& ports);
    virtual ~IceHighWayProxy();
    virtual bool IsLinkOpen();
    virtual bool ProgramFPGA(const unsigned char* bitstream, long length);
    virtual bool IsFPGAProgrammed();
    virtual HRESULT SetFPGAProgrammed(unsigned char programmed);
    // S_OK; a failed call throws CZelmException.
    virtual HRESULT Write(unsigned char space, unsigned short address, unsigned char data);
    // A failed call reads 0xFF, as an absent pod does, and is answered.
    virtual HRESULT Read(unsigned char space, unsigned short address, unsigned char& data);
    virtual unsigned char Read(unsigned char space, unsigned short address);
    // S_OK; a failed call throws CZelmException.
    virtual HRESULT WriteRange(unsigned char space, unsigned short address, const Bytes& data);
    // Reads data.size() bytes; `data` becomes the answer. A failed call, or an
    // answer that is not a byte array, throws CZelmException.
    virtual HRESULT ReadRangesize(unsigned char space, unsigned short address, Bytes& data);
    // No call: appends one command record (space, address high and low byte,
    // data). Needs no interface.
    virtual HRESULT QueueWriteCmd(Bytes& sequence, unsigned char space, unsigned short address,
                                  unsigned char data);
    // S_OK; a failed call throws CZelmException.
    virtual HRESULT WriteCmdSequence(const Bytes& sequence);
    // One byte per address; as ReadRangesize on failure.
    virtual HRESULT ReadIndirect(unsigned char space, const std::vector<std::uint16_t>& addresses,
                                 Bytes& values);
    virtual bool TestInterruptFlag();
    virtual HRESULT ClearInterruptFlag();
    virtual HRESULT PollIceMessages();
    virtual HRESULT SetIceInterface(const appframe::String& portName,
                                    const appframe::String& installFolder);
    virtual HRESULT TransportIntegrity();
    virtual HRESULT IsIceAlive();
    virtual HRESULT Disable_Cache();
    virtual HRESULT Enable_Cache();
    // Copies the first 16 bytes of a successful answer; a GUID that is not
    // answered as at least 16 bytes leaves `guid` as it was.
    virtual HRESULT GetGuid(GUID& guid);
    virtual HRESULT IsEmulator();
    virtual HRESULT CloseIceInterface();
    virtual HRESULT CloseHighway();
    virtual HRESULT USBUnRegisterNotification(long handle);
    virtual HRESULT USBRegisterNotification(long window, unsigned long* handle);

    // What a read gives when the link cannot read: an absent pod's bus value.
    static constexpr unsigned char NothingRead = 0xFF;
};
