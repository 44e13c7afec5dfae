// Client proxy of IProgrammer.
#include "ProgrammerProxy.h"

#include <atomic>
#include <vector>

#include <winsupport/Bstr.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "ProgrammerPortProxy.h"
#include "ProxyCalls.h"
#include "ZelmExceptionPassing.h"

using winsupport::Bstr;

namespace {

// The three constructors below share this counter. Each takes its number by an atomic increment,
// so proxies created on different threads get different numbers, and destroying a proxy gives none
// back.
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

// An argument of static type IProgrammer* picks this overload over the IUnknown* one, so the
// pointer's declared type decides ownership: here the Borrowed tag takes it as it is, with no
// query.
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
    const HRESULT hr = ThrowIfPodLinkException(Interface()->GetPort(port));
    // A null `port` becomes a null pointer here, so it is not dereferenced. After this release the
    // caller's pointer stays good only as long as something else holds the object.
    proxycalls::ReturnReference(hr, port ? *port : nullptr);
    return hr;
}

HRESULT ProgrammerProxy::PowerOff()
{
    // The pattern of the plain forwarders below: the interface is tested first, since calling
    // through a null one would crash, and the object's answer reaches the caller by way of
    // ThrowIfPodLinkException.
    return Interface() ? ThrowIfPodLinkException(Interface()->PowerOff()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetPower(long* power)
{
    // Without an interface `*power` is not written, so a caller that ignores the answer must set
    // it beforehand.
    return Interface() ? ThrowIfPodLinkException(Interface()->GetPower(power)) : E_FAIL;
}

HRESULT ProgrammerProxy::PowerOn()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->PowerOn()) : E_FAIL;
}

HRESULT ProgrammerProxy::ReleaseChip()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->ReleaseChip()) : E_FAIL;
}

HRESULT ProgrammerProxy::AcquireChip()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->AcquireChip()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetLastError(const appframe::String& text)
{
    // The temporary Bstr lives until the end of the full expression, so its string is valid during
    // the call and gone afterwards. The other setters that take text rely on the same lifetime.
    return Interface() ? ThrowIfPodLinkException(Interface()->SetLastError(Bstr(text).Get()))
                       : E_FAIL;
}

HRESULT ProgrammerProxy::GetLastError(appframe::String& text)
{
    if (!Interface()) {
        // Unlike the std::string getters below, which leave their argument alone when there is no
        // interface, this one empties it.
        text.clear();
        return E_FAIL;
    }
    // The object's answer is dropped and does not pass through ThrowIfPodLinkException; a failed
    // call shows only in whatever text was written.
    proxycalls::GetText(text, [&](BSTR* written) { return Interface()->GetLastError(written); });
    return S_OK;
}

HRESULT ProgrammerProxy::SetPort(const ProgrammerPortProxy& port)
{
    // An empty `port` proxy still leads to a call, with null; E_FAIL without a call depends on
    // this proxy's interface alone.
    return Interface() ? ThrowIfPodLinkException(Interface()->SetPort(port.Interface())) : E_FAIL;
}

HRESULT ProgrammerProxy::SetClearLed(long led, long onoff)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetClearLed(led, onoff)) : E_FAIL;
}

HRESULT ProgrammerProxy::SetPowerVoltage(const std::string& voltage)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetPowerVoltage(Bstr(voltage).Get()))
                       : E_FAIL;
}

HRESULT ProgrammerProxy::SetChipType(const std::string& chipType)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetChipType(Bstr(chipType).Get()))
                       : E_FAIL;
}

HRESULT ProgrammerProxy::SetProgrammingTarget(const std::string& target)
{
    return Interface()
               ? ThrowIfPodLinkException(Interface()->SetProgrammingTarget(Bstr(target).Get()))
               : E_FAIL;
}

HRESULT ProgrammerProxy::SetAcquireMode(const std::string& mode)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetAcquireMode(Bstr(mode).Get()))
                       : E_FAIL;
}

HRESULT ProgrammerProxy::GetAcquireMode(std::string& mode)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The check runs inside the callback, before GetText assigns the text: if it throws, `mode`
    // keeps its old value, while a failure that is merely returned still replaces it.
    return proxycalls::GetText(mode, [&](BSTR* text) {
        return ThrowIfPodLinkException(Interface()->GetAcquireMode(text));
    });
}

HRESULT ProgrammerProxy::UpdateProgrammer(const std::string& arguments)
{
    return Interface()
               ? ThrowIfPodLinkException(Interface()->UpdateProgrammer(Bstr(arguments).Get()))
               : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgrammerVersion(std::string& version)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return proxycalls::GetText(version, [&](BSTR* text) {
        return ThrowIfPodLinkException(Interface()->GetProgrammerVersion(text));
    });
}

HRESULT ProgrammerProxy::SetReport(IUnknown* sink)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetReport(sink)) : E_FAIL;
}

HRESULT ProgrammerProxy::GetChipType(std::string& chipType)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return proxycalls::GetText(chipType, [&](BSTR* text) {
        return ThrowIfPodLinkException(Interface()->GetChipType(text));
    });
}

HRESULT ProgrammerProxy::SetFailIndicator()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetFailIndicator()) : E_FAIL;
}

HRESULT ProgrammerProxy::SetPassIndicator()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetPassIndicator()) : E_FAIL;
}

HRESULT ProgrammerProxy::ClearPassFailIndicator()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->ClearPassFailIndicator()) : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgramButtonState(long* state)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->GetProgramButtonState(state))
                       : E_FAIL;
}

HRESULT ProgrammerProxy::ClearProgrammerButtonState()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->ClearProgrammerButtonState())
                       : E_FAIL;
}

HRESULT ProgrammerProxy::GetProgrammerCapabilities(ProgrammerCapabilities& capabilities)
{
    if (!Interface()) {
        return E_FAIL;
    }
    winsupport::Variant answer;
    const HRESULT hr =
        ThrowIfPodLinkException(Interface()->GetProgrammerCapabilities(answer.Get()));
    std::vector<unsigned char> bytes;
    // The size test keeps the loop below inside the array: four words of four bytes read offsets 0
    // to 15, and further bytes are ignored.
    if (SUCCEEDED(hr) && winsupport::ReadByteElements(*answer.Get(), bytes) &&
        bytes.size() >= ProgrammerCapabilities::Size) {
        for (size_t word = 0; word < capabilities.words.size(); ++word) {
            const unsigned char* b = &bytes[word * 4];
            // The lowest byte comes first: 01 02 00 00 gives 0x00000201. Each byte is widened to
            // unsigned before its shift, because b[3] << 24 as an int could reach the sign bit.
            capabilities.words[word] =
                static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        }
    }
    // A success whose array is absent or too short is still returned as a success, with the record
    // unchanged.
    return hr;
}
