// Proxy of the server's own device-operations object (IDeviceops): byte
// vectors cross as byte-array VARIANTs, and every operation answers E_FAIL
// without a call while the proxy holds no interface.
#pragma once

#include <vector>

#include <winsupport/ComProxy.h>

#include "Loftmere.h"

class DeviceopsProxy : public winsupport::ComProxy<IDeviceops> {
public:
    using Bytes = std::vector<unsigned char>;

    // Creates a Deviceops object by class id: the server must be registered.
    DeviceopsProxy();
    // Queries IDeviceops from `unknown` (which is not kept); null gives none.
    explicit DeviceopsProxy(IUnknown* unknown);
    virtual ~DeviceopsProxy();

    // Output vectors are converted from the answer whatever the call returned:
    // an answer that is not a byte array empties the vector.
    virtual HRESULT SetReport(IUnknown* sink);
    virtual HRESULT SetDevice(unsigned char family, unsigned char id);
    virtual HRESULT SetParameters(unsigned char a, unsigned char b, unsigned char c);
    virtual HRESULT Stop();
    virtual HRESULT Run();
    virtual HRESULT ReadIO(long address, long size, Bytes& data);
    virtual HRESULT WriteIO(long address, long size, const Bytes& data);
    virtual HRESULT WriteRam(long address, long size, const Bytes& data);
    virtual HRESULT ReadRam(long address, long size, Bytes& data);
    virtual HRESULT SetProgrammer(IUnknown* programmer);
    virtual HRESULT WriteGeneral(const Bytes& block, long blockId, long* result);
    virtual HRESULT ReadGeneral(Bytes& block, long blockId, long* result);
    virtual HRESULT EraseSupervisory(Bytes& block, long blockId, long* result);
    virtual HRESULT WriteSupervisory(const Bytes& block, long blockId, long* result);
    virtual HRESULT ReadSupervisory(Bytes& block, long blockId, long* result);
    virtual HRESULT EraseAll(long* result);
    virtual HRESULT ProtectBlocks(const unsigned char* bytes, long length, long* result);
    virtual HRESULT ProtectBlocks(const Bytes& bytes, long* result);
    virtual HRESULT Calibrate0(long* result);
    virtual HRESULT Checksum(long blockCount, long* result);
    virtual HRESULT TableRead(long* xa, Bytes& table, long tableNumber, long* result);
    virtual HRESULT EraseBlock(long blockId, long* result);
    virtual HRESULT WriteBlock(const unsigned char* bytes, long length, long blockId, long* result);
    virtual HRESULT WriteBlock(const Bytes& bytes, long blockId, long* result);
    // Reads `length` bytes' worth into the buffer: copies min(length, answer)
    // bytes and leaves the rest of the buffer as it was.
    virtual HRESULT ReadBlock(unsigned char* buffer, long length, long blockId, long* result);
    // Asks for data.size() bytes.
    virtual HRESULT ReadBlock(Bytes& data, long blockId, long* result);
    virtual HRESULT SWBoot(long* result);
    // The number the object wrote; 0 when the call fails or there is no
    // interface, since callers use it as a count and an allocation size.
    virtual long GetFlashBanks();
    virtual long GetFlashBlocksPerBank();
    virtual long GetFlashSectorSize();
    virtual HRESULT SetBank(long bank);
    virtual HRESULT SetCom(IUnknown* programDevice, IUnknown* port, IUnknown* transport);

private:
    using Getter = HRESULT (STDMETHODCALLTYPE IDeviceops::*)(long*);
    long GetNumber(Getter getter);
};
