// Client proxy of IProgramDevice.
#include "ProgramDeviceProxy.h"

#include <atomic>

#include <winsupport/Bstr.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "ProgrammerProxy.h"
#include "ProxyCalls.h"
#include "ZelmExceptionPassing.h"

using winsupport::Bstr;

namespace {

// Forwards program device operations to a COM object through the interface held by the base class.
// A forwarding method first tests that interface, converts its text arguments to BSTR, and passes
// the call's HRESULT through ThrowIfPodLinkException before returning or using it. The
// constructors differ only in how the base obtains the interface, and each takes a creation number
// from this counter. The counter is shared by all proxies of this class, hence atomic.
std::atomic<std::int32_t> g_created{0};

} // namespace

ProgramDeviceProxy::ProgramDeviceProxy()
    : ComProxy(CLSID_ProgramDevice), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgramDeviceProxy::ProgramDeviceProxy(IUnknown* unknown)
    : ComProxy(unknown), creationNumber_(proxycalls::NextNumber(g_created))
{
}

// The Borrowed tag is what tells the base that this pointer carries no reference of its own.
ProgramDeviceProxy::ProgramDeviceProxy(IProgramDevice* device)
    : ComProxy(device, Borrowed{}), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgramDeviceProxy::~ProgramDeviceProxy()
{
    // Before the base releases an owned interface.
    if (Interface()) {
        // The derived destructor's body runs before the base's destructor, so the interface is
        // still held here. The result is dropped and not passed through ThrowIfPodLinkException:
        // an exception leaving a destructor would end the process.
        Interface()->Close();
    }
}

HRESULT ProgramDeviceProxy::Verify()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Verify()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetSiliconId(const std::string& siliconId)
{
    // The temporary Bstr lives until the end of the full expression, so its raw pointer stays
    // valid for the whole call.
    return Interface() ? ThrowIfPodLinkException(Interface()->SetSiliconId(Bstr(siliconId).Get()))
                       : E_FAIL;
}

HRESULT ProgramDeviceProxy::RunProgrammer()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->RunProgrammer()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetHexFile(const std::string& path)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetHexFile(Bstr(path).Get()))
                       : E_FAIL;
}

// Answers S_OK even when the pointer handed out is null, so callers must test the pointer and not
// the result.
HRESULT ProgramDeviceProxy::GetInterface(IProgramDevice** device) const
{
    if (device) {
        *device = Interface();
    }
    return S_OK;
}

HRESULT ProgramDeviceProxy::GetLastError(appframe::String& text)
{
    if (!Interface()) {
        text = "ProgramDevice::port open failed";
        return E_FAIL;
    }
    // The call's own result is not returned: once an interface is held, the answer is S_OK.
    // ReadSiliconId, in contrast, returns what GetText answers.
    proxycalls::GetText(text, [&](BSTR* written) {
        return ThrowIfPodLinkException(Interface()->GetLastError(written));
    });
    return S_OK;
}

HRESULT ProgramDeviceProxy::SetProgrammer(const ProgrammerProxy& programmer)
{
    // Passes on whatever the other proxy holds, which is null if it has no interface.
    return Interface() ? ThrowIfPodLinkException(Interface()->SetProgrammer(programmer.Interface()))
                       : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetProgrammer(IUnknown* programmer)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetProgrammer(programmer)) : E_FAIL;
}

HRESULT ProgramDeviceProxy::GetProgrammer(IUnknown** programmer)
{
    if (!Interface()) {
        return E_FAIL;
    }
    const HRESULT hr = ThrowIfPodLinkException(Interface()->GetProgrammer(programmer));
    // The caller gets a pointer without a reference of its own and must call AddRef to keep it
    // longer than the object does. A null `programmer` is not dereferenced here.
    proxycalls::ReturnReference(hr, programmer ? *programmer : nullptr);
    return hr;
}

HRESULT ProgramDeviceProxy::Checksum(long lastBlock, long* checksum)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Checksum(lastBlock, checksum))
                       : E_FAIL;
}

HRESULT ProgramDeviceProxy::Protect()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Protect()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::Erase()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Erase()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::Calibrate()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Calibrate()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::ReadSiliconId(std::string& siliconId)
{
    if (!Interface()) {
        return E_FAIL;
    }
    return proxycalls::GetText(siliconId, [&](BSTR* written) {
        return ThrowIfPodLinkException(Interface()->ReadSiliconId(written));
    });
}

HRESULT ProgramDeviceProxy::Program()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->Program()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::PowerOff()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->PowerOff()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::PowerOn()
{
    return Interface() ? ThrowIfPodLinkException(Interface()->PowerOn()) : E_FAIL;
}

HRESULT ProgramDeviceProxy::GetPower(long* power)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->GetPower(power)) : E_FAIL;
}

HRESULT ProgramDeviceProxy::SetLastError(const appframe::String& text)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetLastError(Bstr(text).Get()))
                       : E_FAIL;
}

// Works on local copies throughout, so that the caller's vectors change together or not at all.
HRESULT ProgramDeviceProxy::ReadProgram(long firstBlock, long blockCount,
                                        std::vector<ReadBackCell>& cells,
                                        std::vector<unsigned char>& protection)
{
    if (!Interface()) {
        return E_FAIL;
    }
    winsupport::Variant data;
    winsupport::Variant protectionData;
    const HRESULT hr = ThrowIfPodLinkException(
        Interface()->ReadProgram(firstBlock, blockCount, data.Get(), protectionData.Get()));
    // Leaves before the variants are looked at, since their content matters only after a success.
    RETURN_IF_FAILED(hr);
    std::vector<ReadBackCell> readCells;
    std::vector<unsigned char> readProtection;
    // Either array having the wrong element type fails the whole read, even if the other one
    // converted.
    if (!winsupport::ReadShortElements(*data.Get(), readCells) ||
        !winsupport::ReadByteElements(*protectionData.Get(), readProtection)) {
        return E_FAIL;
    }
    // Reached only when both conversions worked, so cells and protection come from the same read.
    cells = std::move(readCells);
    protection = std::move(readProtection);
    // Returns the call's own code, so a success other than S_OK reaches the caller.
    return hr;
}

HRESULT ProgramDeviceProxy::SetReport(IUnknown* sink)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetReport(sink)) : E_FAIL;
}

IUnknown* ProgramDeviceProxy::GetDeviceops()
{
    if (!Interface()) {
        return nullptr;
    }
    // Starts as null so that a call which succeeds without writing a pointer still gives a defined
    // answer.
    IUnknown* deviceops = nullptr;
    const HRESULT hr = ThrowIfPodLinkException(Interface()->GetDeviceops(&deviceops));
    if (FAILED(hr)) {
        return nullptr;
    }
    // Gives the added reference back; the pointer returned below is then only as long-lived as the
    // object's own hold on it.
    proxycalls::ReturnReference(hr, deviceops);
    return deviceops;
}
