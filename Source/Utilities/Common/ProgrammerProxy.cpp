// Client proxy of IProgrammer.
#include "ProgrammerProxy.h"

#include <atomic>
#include <vector>

#include <winsupport/Bstr.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "ProgrammerPortProxy.h"
#include "ProxyCalls.h"

using winsupport::Bstr;

namespace {

std::atomic<std::int32_t> g_created{0};

} // namespace

ProgrammerProxy::ProgrammerProxy()
    : ComProxy(CLSID_Programmer), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgrammerProxy::ProgrammerProxy(IUnknown* unknown)
    : ComProxy(unknown), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgrammerProxy::ProgrammerProxy(IProgrammer* programmer)
    : ComProxy(programmer, Borrowed{}), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgrammerProxy::~ProgrammerProxy() = default;

HRESULT ProgrammerProxy::GetPort(IUnknown** port)
{
    if (!Interface()) {
        return E_FAIL;
    }
    const HRESULT hr = Interface()->GetPort(port);
    proxycalls::ReturnReference(hr, port ? *port : nullptr);
    return hr;
}

HRESULT ProgrammerProxy::PowerOff()
{
    return Interface() ? Interface()->PowerOff() : E_FAIL;
}

HRESULT ProgrammerProxy::GetPower(long* power)
{
    return Interface() ? Interface()->GetPower(power) : E_FAIL;
}

HRESULT ProgrammerProxy::PowerOn()
{
    return Interface() ? Interface()->PowerOn() : E_FAIL;
}

HRESULT ProgrammerProxy::ReleaseChip()
{
    return Interface() ? Interface()->ReleaseChip() : E_FAIL;
}

HRESULT ProgrammerProxy::AcquireChip()
{
    return Interface() ? Interface()->AcquireChip() : E_FAIL;
}

HRESULT ProgrammerProxy::SetLastError(const appframe::String& text)
{
    return Interface() ? Interface()->SetLastError(Bstr(text).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetLastError(appframe::String& text)
{
    if (!Interface()) {
        text.clear();
        return E_FAIL;
    }
    proxycalls::GetText(text, [&](BSTR* written) { return Interface()->GetLastError(written); });
    return S_OK;
}

HRESULT ProgrammerProxy::SetPort(const ProgrammerPortProxy& port)
{
    return Interface() ? Interface()->SetPort(port.Interface()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetClearLed(long led, long onoff)
{
    return Interface() ? Interface()->SetClearLed(led, onoff) : E_FAIL;
}

HRESULT ProgrammerProxy::SetPowerVoltage(const std::string& voltage)
{
    return Interface() ? Interface()->SetPowerVoltage(Bstr(voltage).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetChipType(const std::string& chipType)
{
    return Interface() ? Interface()->SetChipType(Bstr(chipType).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetProgrammingTarget(const std::string& target)
{
    return Interface() ? Interface()->SetProgrammingTarget(Bstr(target).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetAcquireMode(const std::string& mode)
{
    return Interface() ? Interface()->SetAcquireMode(Bstr(mode).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetAcquireMode(std::string& mode)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return proxycalls::GetText(mode, [&](BSTR* text) { return Interface()->GetAcquireMode(text); });
}

HRESULT ProgrammerProxy::UpdateProgrammer(const std::string& arguments)
{
    return Interface() ? Interface()->UpdateProgrammer(Bstr(arguments).Get()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgrammerVersion(std::string& version)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return proxycalls::GetText(version,
                               [&](BSTR* text) { return Interface()->GetProgrammerVersion(text); });
}

HRESULT ProgrammerProxy::SetReport(IUnknown* sink)
{
    return Interface() ? Interface()->SetReport(sink) : E_FAIL;
}

HRESULT ProgrammerProxy::GetChipType(std::string& chipType)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return proxycalls::GetText(chipType,
                               [&](BSTR* text) { return Interface()->GetChipType(text); });
}

HRESULT ProgrammerProxy::SetFailIndicator()
{
    return Interface() ? Interface()->SetFailIndicator() : E_FAIL;
}

HRESULT ProgrammerProxy::SetPassIndicator()
{
    return Interface() ? Interface()->SetPassIndicator() : E_FAIL;
}

HRESULT ProgrammerProxy::ClearPassFailIndicator()
{
    return Interface() ? Interface()->ClearPassFailIndicator() : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgramButtonState(long* state)
{
    return Interface() ? Interface()->GetProgramButtonState(state) : E_FAIL;
}

HRESULT ProgrammerProxy::ClearProgrammerButtonState()
{
    return Interface() ? Interface()->ClearProgrammerButtonState() : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgrammerCapabilities(ProgrammerCapabilities& capabilities)
{
    if (!Interface()) {
        return E_FAIL;
    }
    winsupport::Variant answer;
    const HRESULT hr = Interface()->GetProgrammerCapabilities(answer.Get());
    std::vector<unsigned char> bytes;
    if (SUCCEEDED(hr) && winsupport::ReadByteElements(*answer.Get(), bytes) &&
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
