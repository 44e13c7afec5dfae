// The one interface under every pod link: the COM object forwards each link
// operation to its current transport. Transfers report failure by throwing
// CZelmException; nothing else is returned from them.
#pragma once

#include <cstdint>
#include <windows.h>

#include "IceCommandRecord.h"

class CIceTransport {
public:
    // Executes the records in order and fills in the byte of every read record.
    virtual HRESULT RunCommand(ByteVector& sequence);
    // The parameter block holds at least 4 bytes (checked by the caller).
    virtual HRESULT SetCacheParameters(const std::uint8_t* parameters);
    virtual ~CIceTransport() = default;

    virtual bool IsLinkOpen() = 0;
    virtual HRESULT ProgramFPGA(const std::uint8_t* bitstream, std::uint32_t count) = 0;
    virtual bool IsFPGAProgrammed() = 0;
    virtual void SetFPGAProgrammed(bool programmed) = 0;
    virtual bool WriteFlashImage(const ByteVector& image) = 0;
    virtual bool WriteFlashProtection(const ByteVector& protection) = 0;
    virtual void Write(std::uint8_t space, std::uint16_t address, std::uint8_t data) = 0;
    virtual std::uint8_t Read(std::uint8_t space, std::uint16_t address) = 0;
    // Writes (old AND NOT mask) OR (mask AND value); returns the old byte.
    virtual std::uint8_t ReadModifyWrite(std::uint8_t space, std::uint16_t address,
                                         std::uint8_t mask, std::uint8_t value) = 0;
    virtual void WriteRange(std::uint8_t space, std::uint16_t start, const ByteVector& data) = 0;
    // Reads exactly data.size() bytes from consecutive addresses.
    virtual void ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& data) = 0;
    // Appends one write record: space, address high, address low, data.
    virtual void QueueWriteCmd(ByteVector& sequence, std::uint8_t space, std::uint16_t address,
                               std::uint8_t data);
    virtual void WriteCmdSequence(const ByteVector& sequence) = 0;
    // One byte per address of the list, in list order; data is resized to match.
    virtual void ReadIndirect(std::uint8_t space, const AddressVector& addresses,
                              ByteVector& data) = 0;
    virtual bool TestInterruptFlag() = 0;
    virtual void ClearInterruptFlag() = 0;
    virtual void PollIceMessages() = 0;
    virtual HRESULT SpareOperation(std::uint32_t argument) = 0;
    virtual HRESULT TransportIntegrity() = 0;
    virtual HRESULT IsIceAlive() = 0;
    virtual HRESULT Disable_Cache() = 0;
    virtual HRESULT Enable_Cache() = 0;
    // The device interface GUID the pod was found under; all zero elsewhere.
    virtual HRESULT GetGuid(GUID& guid);
    virtual HRESULT SetRamPage(std::uint8_t page);
    virtual HRESULT GetRamPage(std::uint8_t& page);
    virtual HRESULT SetTimeout(std::uint32_t milliseconds);
};
