// Proxy of IIceHighWay.
#include "IceHighWayProxy.h"

#include <cstring>

#include <winsupport/Bstr.h>
#include <winsupport/SafeArray.h>
#include <winsupport/Variant.h>

#include "VariantArrays.h"
#include "ZelmException.h"

using winsupport::Bstr;
using winsupport::SafeArray;
using winsupport::Variant;

namespace {

// A VARIANT holding a new one-dimensional array of the elements.
template <typename T> void StoreArray(Variant& v, VARTYPE type, const std::vector<T>& items)
{
    SafeArray array = SafeArray::FromVector(type, items);
    if (!array.Get()) {
        throw CZelmException(E_OUTOFMEMORY, "out of memory for a pod link array");
    }
    v->vt = static_cast<VARTYPE>(VT_ARRAY | type);
    v->parray = array.Detach();
}

void ThrowIfFailed(HRESULT hr, const char* call)
{
    if (FAILED(hr)) {
        throw CZelmException(hr, std::string(call) + " failed");
    }
}

// The bytes a range read answered; anything but a byte array is an error.
void TakeBytes(HRESULT hr, const Variant& answer, const char* call,
               std::vector<unsigned char>& data)
{
    ThrowIfFailed(hr, call);
    if (!ReadByteElements(*answer.Get(), data)) {
        throw CZelmException(E_FAIL, std::string(call) + " answered no byte array");
    }
}

} // namespace

IceHighWayProxy::IceHighWayProxy()
{
    if (FAILED(::CoCreateInstance(CLSID_IceHighWay, nullptr, CLSCTX_INPROC_SERVER, IID_IIceHighWay,
                                  reinterpret_cast<void**>(&link_)))) {
        link_ = nullptr;
    }
}

IceHighWayProxy::IceHighWayProxy(IUnknown* unknown)
{
    if (!unknown ||
        FAILED(unknown->QueryInterface(IID_IIceHighWay, reinterpret_cast<void**>(&link_)))) {
        link_ = nullptr;
    }
}

IceHighWayProxy::~IceHighWayProxy()
{
    if (link_) {
        link_->Release();
    }
}

HRESULT IceHighWayProxy::GetIcePorts(std::vector<std::string>& ports)
{
    if (!link_) {
        return E_FAIL;
    }
    Variant answer;
    const HRESULT hr = link_->GetIcePorts(answer.Get());
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<std::string> names;
    if (ReadStringElements(*answer.Get(), names)) {
        ports.insert(ports.end(), names.begin(), names.end());
    }
    return S_OK;
}

bool IceHighWayProxy::IsLinkOpen()
{
    return link_ && SUCCEEDED(link_->IsLinkOpen());
}

bool IceHighWayProxy::ProgramFPGA(const unsigned char* bitstream, long length)
{
    if (!link_) {
        return false;
    }
    Variant data;
    StoreArray(data, VT_UI1,
               bitstream && length > 0 ? Bytes(bitstream, bitstream + length) : Bytes());
    return SUCCEEDED(link_->ProgramFPGA(data.Get()));
}

bool IceHighWayProxy::IsFPGAProgrammed()
{
    long programmed = 0;
    return link_ && SUCCEEDED(link_->IsFPGAProgrammed(&programmed)) && programmed != 0;
}

HRESULT IceHighWayProxy::SetFPGAProgrammed(unsigned char programmed)
{
    return link_ ? link_->SetFPGAProgrammed(programmed) : E_FAIL;
}

HRESULT IceHighWayProxy::Write(unsigned char space, unsigned short address, unsigned char data)
{
    if (!link_) {
        return E_FAIL;
    }
    ThrowIfFailed(link_->Write(static_cast<char>(space), static_cast<short>(address),
                               static_cast<char>(data)),
                  "IIceHighWay::Write");
    return S_OK;
}

HRESULT IceHighWayProxy::Read(unsigned char space, unsigned short address, unsigned char& data)
{
    if (!link_) {
        return E_FAIL;
    }
    unsigned char value = NothingRead;
    const HRESULT hr = link_->Read(static_cast<char>(space), static_cast<short>(address), &value);
    data = SUCCEEDED(hr) ? value : NothingRead;
    return SUCCEEDED(hr) ? S_OK : hr;
}

unsigned char IceHighWayProxy::Read(unsigned char space, unsigned short address)
{
    unsigned char value = NothingRead;
    Read(space, address, value);
    return value;
}

HRESULT IceHighWayProxy::WriteRange(unsigned char space, unsigned short address, const Bytes& data)
{
    if (!link_) {
        return E_FAIL;
    }
    Variant block;
    StoreArray(block, VT_UI1, data);
    ThrowIfFailed(link_->WriteRange(space, static_cast<short>(address), block.Get()),
                  "IIceHighWay::WriteRange");
    return S_OK;
}

HRESULT IceHighWayProxy::ReadRangesize(unsigned char space, unsigned short address, Bytes& data)
{
    if (!link_) {
        return E_FAIL;
    }
    Variant answer;
    const HRESULT hr = link_->ReadRangesize(static_cast<char>(space), static_cast<short>(address),
                                            static_cast<short>(data.size()), answer.Get());
    TakeBytes(hr, answer, "IIceHighWay::ReadRangesize", data);
    return S_OK;
}

HRESULT IceHighWayProxy::QueueWriteCmd(Bytes& sequence, unsigned char space, unsigned short address,
                                       unsigned char data)
{
    sequence.insert(sequence.end(), {space, static_cast<unsigned char>(address >> 8),
                                     static_cast<unsigned char>(address & 0xFF), data});
    return S_OK;
}

HRESULT IceHighWayProxy::WriteCmdSequence(const Bytes& sequence)
{
    if (!link_) {
        return E_FAIL;
    }
    Variant records;
    StoreArray(records, VT_UI1, sequence);
    ThrowIfFailed(link_->WriteCmdSequence(records.Get()), "IIceHighWay::WriteCmdSequence");
    return S_OK;
}

HRESULT IceHighWayProxy::ReadIndirect(unsigned char space,
                                      const std::vector<std::uint16_t>& addresses, Bytes& values)
{
    if (!link_) {
        return E_FAIL;
    }
    Variant list;
    StoreArray(list, VT_UI2, addresses);
    Variant answer;
    const HRESULT hr = link_->ReadIndirect(space, list.Get(), answer.Get());
    TakeBytes(hr, answer, "IIceHighWay::ReadIndirect", values);
    return S_OK;
}

bool IceHighWayProxy::TestInterruptFlag()
{
    return link_ && SUCCEEDED(link_->TestInterruptFlag());
}

HRESULT IceHighWayProxy::ClearInterruptFlag()
{
    return link_ ? link_->ClearInterruptFlag() : E_FAIL;
}

HRESULT IceHighWayProxy::PollIceMessages()
{
    return link_ ? link_->PollIceMessages() : E_FAIL;
}

HRESULT IceHighWayProxy::SetIceInterface(const appframe::String& portName,
                                         const appframe::String& installFolder)
{
    if (!link_) {
        return E_FAIL;
    }
    return link_->SetIceInterface(Bstr(portName).Get(), Bstr(installFolder).Get());
}

HRESULT IceHighWayProxy::TransportIntegrity()
{
    return link_ ? link_->TransportIntegrity() : E_FAIL;
}

HRESULT IceHighWayProxy::IsIceAlive()
{
    return link_ ? link_->IsIceAlive() : E_FAIL;
}

HRESULT IceHighWayProxy::Disable_Cache()
{
    return link_ ? link_->Disable_Cache() : E_FAIL;
}

HRESULT IceHighWayProxy::Enable_Cache()
{
    return link_ ? link_->Enable_Cache() : E_FAIL;
}

HRESULT IceHighWayProxy::GetGuid(GUID& guid)
{
    if (!link_) {
        return E_FAIL;
    }
    Variant answer;
    const HRESULT hr = link_->GetGuid(answer.Get());
    Bytes bytes;
    if (SUCCEEDED(hr) && ReadByteElements(*answer.Get(), bytes) && bytes.size() >= sizeof(GUID)) {
        std::memcpy(&guid, bytes.data(), sizeof(GUID));
    }
    return hr;
}

HRESULT IceHighWayProxy::IsEmulator()
{
    return link_ ? link_->IsEmulator() : E_FAIL;
}

HRESULT IceHighWayProxy::CloseIceInterface()
{
    return link_ ? link_->CloseIceInterface() : E_FAIL;
}

HRESULT IceHighWayProxy::CloseHighway()
{
    return link_ ? link_->CloseHighway() : E_FAIL;
}

HRESULT IceHighWayProxy::USBUnRegisterNotification(long handle)
{
    return link_ ? link_->USBUnRegisterNotification(handle) : E_FAIL;
}

HRESULT IceHighWayProxy::USBRegisterNotification(long window, unsigned long* handle)
{
    return link_ ? link_->USBRegisterNotification(window, handle) : E_FAIL;
}
