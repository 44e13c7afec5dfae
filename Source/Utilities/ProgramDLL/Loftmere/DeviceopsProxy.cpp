// Proxy of IDeviceops.
#include "DeviceopsProxy.h"

#include <algorithm>
#include <cstring>

#include "ByteArrayVariant.h"

namespace {

// Calls `call` with an output block and converts the answer into `data`,
// whatever the call returned.
template <typename Call> HRESULT ReadInto(DeviceopsProxy::Bytes& data, Call&& call)
{
    ByteArrayVariant answer = ByteArrayVariant::ForOutput();
    const HRESULT hr = call(answer.Get());
    answer.ToVector(data);
    return hr;
}

} // namespace

DeviceopsProxy::DeviceopsProxy() : owned_(true)
{
    if (FAILED(::CoCreateInstance(CLSID_Deviceops, nullptr, CLSCTX_INPROC_SERVER, IID_IDeviceops,
                                  reinterpret_cast<void**>(&deviceops_)))) {
        deviceops_ = nullptr;
    }
}

DeviceopsProxy::DeviceopsProxy(IUnknown* unknown) : owned_(true)
{
    if (!unknown ||
        FAILED(unknown->QueryInterface(IID_IDeviceops, reinterpret_cast<void**>(&deviceops_)))) {
        deviceops_ = nullptr;
    }
}

DeviceopsProxy::~DeviceopsProxy()
{
    if (owned_ && deviceops_) {
        deviceops_->Release();
    }
}

HRESULT DeviceopsProxy::SetReport(IUnknown* sink)
{
    return deviceops_ ? deviceops_->SetReport(sink) : E_FAIL;
}

HRESULT DeviceopsProxy::SetDevice(unsigned char family, unsigned char id)
{
    return deviceops_ ? deviceops_->SetDevice(family, id) : E_FAIL;
}

HRESULT DeviceopsProxy::SetParameters(unsigned char a, unsigned char b, unsigned char c)
{
    return deviceops_ ? deviceops_->SetParameters(a, b, c) : E_FAIL;
}

HRESULT DeviceopsProxy::Stop()
{
    return deviceops_ ? deviceops_->Stop() : E_FAIL;
}

HRESULT DeviceopsProxy::Run()
{
    return deviceops_ ? deviceops_->Run() : E_FAIL;
}

HRESULT DeviceopsProxy::ReadIO(long address, long size, Bytes& data)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    return ReadInto(data, [&](VARIANT* v) { return deviceops_->ReadIO(address, size, v); });
}

HRESULT DeviceopsProxy::WriteIO(long address, long size, const Bytes& data)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    ByteArrayVariant block(data);
    return deviceops_->WriteIO(address, size, block.Get());
}

HRESULT DeviceopsProxy::WriteRam(long address, long size, const Bytes& data)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    ByteArrayVariant block(data);
    return deviceops_->WriteRam(address, size, block.Get());
}

HRESULT DeviceopsProxy::ReadRam(long address, long size, Bytes& data)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    return ReadInto(data, [&](VARIANT* v) { return deviceops_->ReadRam(address, size, v); });
}

HRESULT DeviceopsProxy::SetProgrammer(IUnknown* programmer)
{
    return deviceops_ ? deviceops_->SetProgrammer(programmer) : E_FAIL;
}

HRESULT DeviceopsProxy::WriteGeneral(const Bytes& block, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    ByteArrayVariant data(block);
    return deviceops_->WriteGeneral(data.Get(), blockId, result);
}

HRESULT DeviceopsProxy::ReadGeneral(Bytes& block, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    return ReadInto(block, [&](VARIANT* v) { return deviceops_->ReadGeneral(v, blockId, result); });
}

HRESULT DeviceopsProxy::EraseSupervisory(Bytes& block, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    return ReadInto(block,
                    [&](VARIANT* v) { return deviceops_->EraseSupervisory(v, blockId, result); });
}

HRESULT DeviceopsProxy::WriteSupervisory(const Bytes& block, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    ByteArrayVariant data(block);
    return deviceops_->WriteSupervisory(data.Get(), blockId, result);
}

HRESULT DeviceopsProxy::ReadSupervisory(Bytes& block, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    return ReadInto(block,
                    [&](VARIANT* v) { return deviceops_->ReadSupervisory(v, blockId, result); });
}

HRESULT DeviceopsProxy::EraseAll(long* result)
{
    return deviceops_ ? deviceops_->EraseAll(result) : E_FAIL;
}

HRESULT DeviceopsProxy::ProtectBlocks(const unsigned char* bytes, long length, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    ByteArrayVariant data(bytes, length);
    return deviceops_->ProtectBlocks(data.Get(), result);
}

HRESULT DeviceopsProxy::ProtectBlocks(const Bytes& bytes, long* result)
{
    return ProtectBlocks(bytes.data(), static_cast<long>(bytes.size()), result);
}

HRESULT DeviceopsProxy::Calibrate0(long* result)
{
    return deviceops_ ? deviceops_->Calibrate0(result) : E_FAIL;
}

HRESULT DeviceopsProxy::Checksum(long blockCount, long* result)
{
    return deviceops_ ? deviceops_->Checksum(blockCount, result) : E_FAIL;
}

HRESULT DeviceopsProxy::TableRead(long* xa, Bytes& table, long tableNumber, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    return ReadInto(table,
                    [&](VARIANT* v) { return deviceops_->TableRead(xa, v, tableNumber, result); });
}

HRESULT DeviceopsProxy::EraseBlock(long blockId, long* result)
{
    return deviceops_ ? deviceops_->EraseBlock(blockId, result) : E_FAIL;
}

HRESULT DeviceopsProxy::WriteBlock(const unsigned char* bytes, long length, long blockId,
                                   long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    ByteArrayVariant data(bytes, length);
    return deviceops_->WriteBlock(data.Get(), blockId, result);
}

HRESULT DeviceopsProxy::WriteBlock(const Bytes& bytes, long blockId, long* result)
{
    return WriteBlock(bytes.data(), static_cast<long>(bytes.size()), blockId, result);
}

HRESULT DeviceopsProxy::ReadBlock(unsigned char* buffer, long length, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    Bytes data(static_cast<size_t>(std::max(length, 0L)), 0);
    const HRESULT hr = ReadBlock(data, blockId, result);
    if (buffer) {
        const size_t count = std::min(data.size(), static_cast<size_t>(std::max(length, 0L)));
        std::memcpy(buffer, data.data(), count);
    }
    return hr;
}

HRESULT DeviceopsProxy::ReadBlock(Bytes& data, long blockId, long* result)
{
    if (!deviceops_) {
        return E_FAIL;
    }
    const long size = static_cast<long>(data.size());
    return ReadInto(data,
                    [&](VARIANT* v) { return deviceops_->ReadBlock(v, blockId, size, result); });
}

HRESULT DeviceopsProxy::SWBoot(long* result)
{
    return deviceops_ ? deviceops_->SWBoot(result) : E_FAIL;
}

long DeviceopsProxy::GetNumber(Getter getter)
{
    long value = 0;
    if (!deviceops_ || FAILED((deviceops_->*getter)(&value))) {
        return 0;
    }
    return value;
}

long DeviceopsProxy::GetFlashBanks()
{
    return GetNumber(&IDeviceops::GetFlashBanks);
}

long DeviceopsProxy::GetFlashBlocksPerBank()
{
    return GetNumber(&IDeviceops::GetFlashBlocksPerBank);
}

long DeviceopsProxy::GetFlashSectorSize()
{
    return GetNumber(&IDeviceops::GetFlashSectorSize);
}

HRESULT DeviceopsProxy::SetBank(long bank)
{
    return deviceops_ ? deviceops_->SetBank(bank) : E_FAIL;
}

HRESULT DeviceopsProxy::SetCom(IUnknown* programDevice, IUnknown* port, IUnknown* transport)
{
    return deviceops_ ? deviceops_->SetCom(programDevice, port, transport) : E_FAIL;
}
