// Client proxy of IProgramDevice.
#include "ProgramDeviceProxy.h"

#include <atomic>

#include <winsupport/Bstr.h>
#include <winsupport/Variant.h>

#include "ProgrammerProxy.h"
#include "ProxyCalls.h"
#include "VariantArrays.h"

using winsupport::Bstr;

namespace {

std::atomic<std::int32_t> g_created{0};

} // namespace

ProgramDeviceProxy::ProgramDeviceProxy()
    : owned_(true), creationNumber_(proxycalls::NextNumber(g_created))
{
    if (FAILED(::CoCreateInstance(CLSID_ProgramDevice, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IProgramDevice, reinterpret_cast<void**>(&device_)))) {
        device_ = nullptr;
    }
}

ProgramDeviceProxy::ProgramDeviceProxy(IUnknown* unknown)
    : owned_(true), creationNumber_(proxycalls::NextNumber(g_created))
{
    if (!unknown ||
        FAILED(unknown->QueryInterface(IID_IProgramDevice, reinterpret_cast<void**>(&device_)))) {
        device_ = nullptr;
    }
}

ProgramDeviceProxy::ProgramDeviceProxy(IProgramDevice* device)
    : owned_(false), creationNumber_(proxycalls::NextNumber(g_created)), device_(device)
{
}

ProgramDeviceProxy::~ProgramDeviceProxy()
{
    if (device_) {
        device_->Close();
        if (owned_) {
            device_->Release();
        }
    }
}

HRESULT ProgramDeviceProxy::Verify()
{
    return device_ ? device_->Verify() : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetSiliconId(const std::string& siliconId)
{
    return device_ ? device_->SetSiliconId(Bstr(siliconId).Get()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::RunProgrammer()
{
    return device_ ? device_->RunProgrammer() : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetHexFile(const std::string& path)
{
    return device_ ? device_->SetHexFile(Bstr(path).Get()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::GetInterface(IProgramDevice** device) const
{
    if (device) {
        *device = device_;
    }
    return S_OK;
}

HRESULT ProgramDeviceProxy::GetLastError(appframe::String& text)
{
    if (!device_) {
        text = "ProgramDevice::port open failed";
        return E_FAIL;
    }
    proxycalls::GetText(text, [&](BSTR* written) { return device_->GetLastError(written); });
    return S_OK;
}

HRESULT ProgramDeviceProxy::SetProgrammer(const ProgrammerProxy& programmer)
{
    return device_ ? device_->SetProgrammer(programmer.Interface()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetProgrammer(IUnknown* programmer)
{
    return device_ ? device_->SetProgrammer(programmer) : E_FAIL;
}

HRESULT ProgramDeviceProxy::GetProgrammer(IUnknown** programmer)
{
    if (!device_) {
        return E_FAIL;
    }
    const HRESULT hr = device_->GetProgrammer(programmer);
    proxycalls::ReturnReference(hr, programmer ? *programmer : nullptr);
    return hr;
}

HRESULT ProgramDeviceProxy::Checksum(long lastBlock, long* checksum)
{
    return device_ ? device_->Checksum(lastBlock, checksum) : E_FAIL;
}

HRESULT ProgramDeviceProxy::Protect()
{
    return device_ ? device_->Protect() : E_FAIL;
}

HRESULT ProgramDeviceProxy::Erase()
{
    return device_ ? device_->Erase() : E_FAIL;
}

HRESULT ProgramDeviceProxy::Calibrate()
{
    return device_ ? device_->Calibrate() : E_FAIL;
}

HRESULT ProgramDeviceProxy::ReadSiliconId(std::string& siliconId)
{
    if (!device_) {
        return E_FAIL;
    }
    return proxycalls::GetText(siliconId,
                               [&](BSTR* written) { return device_->ReadSiliconId(written); });
}

HRESULT ProgramDeviceProxy::Program()
{
    return device_ ? device_->Program() : E_FAIL;
}

HRESULT ProgramDeviceProxy::PowerOff()
{
    return device_ ? device_->PowerOff() : E_FAIL;
}

HRESULT ProgramDeviceProxy::PowerOn()
{
    return device_ ? device_->PowerOn() : E_FAIL;
}

HRESULT ProgramDeviceProxy::GetPower(long* power)
{
    return device_ ? device_->GetPower(power) : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetLastError(const appframe::String& text)
{
    return device_ ? device_->SetLastError(Bstr(text).Get()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::ReadProgram(long firstBlock, long blockCount,
                                        std::vector<ReadBackCell>& cells,
                                        std::vector<unsigned char>& protection)
{
    if (!device_) {
        return E_FAIL;
    }
    winsupport::Variant data;
    winsupport::Variant protectionData;
    const HRESULT hr =
        device_->ReadProgram(firstBlock, blockCount, data.Get(), protectionData.Get());
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<ReadBackCell> readCells;
    std::vector<unsigned char> readProtection;
    if (!ReadShortElements(*data.Get(), readCells) ||
        !ReadByteElements(*protectionData.Get(), readProtection)) {
        return E_FAIL;
    }
    cells = std::move(readCells);
    protection = std::move(readProtection);
    return hr;
}

HRESULT ProgramDeviceProxy::SetReport(IUnknown* sink)
{
    return device_ ? device_->SetReport(sink) : E_FAIL;
}

IUnknown* ProgramDeviceProxy::GetDeviceops()
{
    if (!device_) {
        return nullptr;
    }
    IUnknown* deviceops = nullptr;
    const HRESULT hr = device_->GetDeviceops(&deviceops);
    if (FAILED(hr)) {
        return nullptr;
    }
    proxycalls::ReturnReference(hr, deviceops);
    return deviceops;
}
