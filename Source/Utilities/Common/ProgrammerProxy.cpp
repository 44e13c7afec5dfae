// Client proxy of IProgrammer.
#include "ProgrammerProxy.h"

#include <atomic>
#include <vector>

#include <winsupport/Bstr.h>
#include <winsupport/Variant.h>

#include "ProgrammerPortProxy.h"
#include "ProxyCalls.h"
#include "VariantArrays.h"

using winsupport::Bstr;

namespace {

std::atomic<std::int32_t> g_created{0};

} // namespace

ProgrammerProxy::ProgrammerProxy()
    : owned_(true), creationNumber_(proxycalls::NextNumber(g_created))
{
    if (FAILED(::CoCreateInstance(CLSID_Programmer, nullptr, CLSCTX_INPROC_SERVER, IID_IProgrammer,
                                  reinterpret_cast<void**>(&programmer_)))) {
        programmer_ = nullptr;
    }
}

ProgrammerProxy::ProgrammerProxy(IUnknown* unknown)
    : owned_(true), creationNumber_(proxycalls::NextNumber(g_created))
{
    if (!unknown ||
        FAILED(unknown->QueryInterface(IID_IProgrammer, reinterpret_cast<void**>(&programmer_)))) {
        programmer_ = nullptr;
    }
}

ProgrammerProxy::ProgrammerProxy(IProgrammer* programmer)
    : owned_(false), creationNumber_(proxycalls::NextNumber(g_created)), programmer_(programmer)
{
}

ProgrammerProxy::~ProgrammerProxy()
{
    if (owned_ && programmer_) {
        programmer_->Release();
    }
}

HRESULT ProgrammerProxy::GetPort(IUnknown** port)
{
    if (!programmer_) {
        return E_FAIL;
    }
    const HRESULT hr = programmer_->GetPort(port);
    proxycalls::ReturnReference(hr, port ? *port : nullptr);
    return hr;
}

HRESULT ProgrammerProxy::PowerOff()
{
    return programmer_ ? programmer_->PowerOff() : E_FAIL;
}

HRESULT ProgrammerProxy::GetPower(long* power)
{
    return programmer_ ? programmer_->GetPower(power) : E_FAIL;
}

HRESULT ProgrammerProxy::PowerOn()
{
    return programmer_ ? programmer_->PowerOn() : E_FAIL;
}

HRESULT ProgrammerProxy::ReleaseChip()
{
    return programmer_ ? programmer_->ReleaseChip() : E_FAIL;
}

HRESULT ProgrammerProxy::AcquireChip()
{
    return programmer_ ? programmer_->AcquireChip() : E_FAIL;
}

HRESULT ProgrammerProxy::SetLastError(const appframe::String& text)
{
    return programmer_ ? programmer_->SetLastError(Bstr(text).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetPort(const ProgrammerPortProxy& port)
{
    return programmer_ ? programmer_->SetPort(port.Interface()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetClearLed(long led, long onoff)
{
    return programmer_ ? programmer_->SetClearLed(led, onoff) : E_FAIL;
}

HRESULT ProgrammerProxy::SetPowerVoltage(const std::string& voltage)
{
    return programmer_ ? programmer_->SetPowerVoltage(Bstr(voltage).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetChipType(const std::string& chipType)
{
    return programmer_ ? programmer_->SetChipType(Bstr(chipType).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetProgrammingTarget(const std::string& target)
{
    return programmer_ ? programmer_->SetProgrammingTarget(Bstr(target).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetAcquireMode(const std::string& mode)
{
    return programmer_ ? programmer_->SetAcquireMode(Bstr(mode).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetAcquireMode(std::string& mode)
{
    if (!programmer_) {
        return E_FAIL;
    }
    return proxycalls::GetText(mode, [&](BSTR* text) { return programmer_->GetAcquireMode(text); });
}

HRESULT ProgrammerProxy::UpdateProgrammer(const std::string& arguments)
{
    return programmer_ ? programmer_->UpdateProgrammer(Bstr(arguments).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgrammerVersion(std::string& version)
{
    if (!programmer_) {
        return E_FAIL;
    }
    return proxycalls::GetText(version,
                               [&](BSTR* text) { return programmer_->GetProgrammerVersion(text); });
}

HRESULT ProgrammerProxy::SetReport(IUnknown* sink)
{
    return programmer_ ? programmer_->SetReport(sink) : E_FAIL;
}

HRESULT ProgrammerProxy::GetChipType(std::string& chipType)
{
    if (!programmer_) {
        return E_FAIL;
    }
    return proxycalls::GetText(chipType,
                               [&](BSTR* text) { return programmer_->GetChipType(text); });
}

HRESULT ProgrammerProxy::SetFailIndicator()
{
    return programmer_ ? programmer_->SetFailIndicator() : E_FAIL;
}

HRESULT ProgrammerProxy::SetPassIndicator()
{
    return programmer_ ? programmer_->SetPassIndicator() : E_FAIL;
}

HRESULT ProgrammerProxy::ClearPassFailIndicator()
{
    return programmer_ ? programmer_->ClearPassFailIndicator() : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgramButtonState(long* state)
{
    return programmer_ ? programmer_->GetProgramButtonState(state) : E_FAIL;
}

HRESULT ProgrammerProxy::ClearProgrammerButtonState()
{
    return programmer_ ? programmer_->ClearProgrammerButtonState() : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgrammerCapabilities(ProgrammerCapabilities& capabilities)
{
    if (!programmer_) {
        return E_FAIL;
    }
    winsupport::Variant answer;
    const HRESULT hr = programmer_->GetProgrammerCapabilities(answer.Get());
    std::vector<unsigned char> bytes;
    if (SUCCEEDED(hr) && ReadByteElements(*answer.Get(), bytes) &&
        bytes.size() >= ProgrammerCapabilities::Size) {
        for (size_t word = 0; word < capabilities.words.size(); ++word) {
            const unsigned char* b = &bytes[word * 4];
            capabilities.words[word] =
                static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
    }
    return hr;
}
