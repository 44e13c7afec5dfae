// Client proxy of IProgrammerPort.
#include "ProgrammerPortProxy.h"

#include <atomic>

#include <winsupport/Bstr.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "ProxyCalls.h"
#include "ZelmExceptionPassing.h"

using winsupport::Bstr;

namespace {

// Forwards programmer port operations to a COM object through the interface held by the base
// class, answering E_FAIL or null where a call needs an interface and there is none. Text goes out
// as BSTR, while lists of ports and notification handles cross as arrays in a Variant. Call
// results pass through ThrowIfPodLinkException before they are used. The counter numbers the
// proxies of this class only, apart from those of other proxy classes.
std::atomic<std::int32_t> g_created{0};

} // namespace

ProgrammerPortProxy::ProgrammerPortProxy()
    : ComProxy(CLSID_ProgrammerPort), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgrammerPortProxy::ProgrammerPortProxy(IUnknown* unknown)
    : ComProxy(unknown), creationNumber_(proxycalls::NextNumber(g_created))
{
}

ProgrammerPortProxy::ProgrammerPortProxy(IProgrammerPort* port)
    : ComProxy(port, Borrowed{}), creationNumber_(proxycalls::NextNumber(g_created))
{
}

// Makes no ClosePort call, unlike ProgramDeviceProxy, whose destructor calls Close.
ProgrammerPortProxy::~ProgrammerPortProxy() = default;

HRESULT ProgrammerPortProxy::ClosePort()
{
    if (!Interface()) {
        return E_FAIL;
    }
    // The HRESULT is dropped, so S_OK says that the call was made, not that the port closed.
    ThrowIfPodLinkException(Interface()->ClosePort());
    return S_OK;
}

HRESULT ProgrammerPortProxy::GetLastError(appframe::String& text)
{
    if (!Interface()) {
        text = "ProgramPort::port open failed";
        return E_FAIL;
    }
    // As with ClosePort, a failing call still ends in S_OK; only a missing interface is reported.
    proxycalls::GetText(text, [&](BSTR* written) {
        return ThrowIfPodLinkException(Interface()->GetLastError(written));
    });
    return S_OK;
}

HRESULT ProgrammerPortProxy::IsPortOpen(long* isOpen)
{
    // Set before the interface test, so the caller reads "not open" even when no call can be made.
    if (isOpen) {
        *isOpen = 0;
    }
    return Interface() ? ThrowIfPodLinkException(Interface()->IsPortOpen(isOpen)) : E_FAIL;
}

HRESULT ProgrammerPortProxy::OpenPort(const std::string& portName)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->OpenPort(Bstr(portName).Get()))
                       : E_FAIL;
}

HRESULT ProgrammerPortProxy::SetDirectory(const std::string& installDirectory)
{
    return Interface()
               ? ThrowIfPodLinkException(Interface()->SetDirectory(Bstr(installDirectory).Get()))
               : E_FAIL;
}

HRESULT ProgrammerPortProxy::GetPorts(std::vector<std::string>& ports)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // Without an interface the caller's list stays as it was; from here on, a failed call leaves
    // it empty.
    ports.clear();
    winsupport::Variant list;
    // Every failure code becomes E_FAIL, so the original code is lost to the caller.
    if (FAILED(ThrowIfPodLinkException(Interface()->GetPorts(list.Get())))) {
        return E_FAIL;
    }
    // Anything but an array of names counts as no names.
    winsupport::ReadStringElements(*list.Get(), ports);
    return S_OK;
}

HRESULT ProgrammerPortProxy::USBUnRegisterNotification(const std::vector<long>& handles)
{
    if (!Interface()) {
        return E_FAIL;
    }
    winsupport::Variant list;
    // VT_I4 elements are 32 bits wide, which matches long on Windows.
    RETURN_IF_FAILED(winsupport::StoreArray(list.Get(), VT_I4, handles));
    return ThrowIfPodLinkException(Interface()->USBUnRegisterNotification(list.Get()));
}

HRESULT ProgrammerPortProxy::USBRegisterNotification(long window, std::vector<long>& handles)
{
    if (!Interface()) {
        return E_FAIL;
    }
    // Old handles are dropped before the call, so a failed registration cannot leave them looking
    // current.
    handles.clear();
    winsupport::Variant list;
    const HRESULT hr =
        ThrowIfPodLinkException(Interface()->USBRegisterNotification(window, list.Get()));
    RETURN_IF_FAILED(hr);
    if (!winsupport::ReadLongElements(*list.Get(), handles)) {
        // A separate code tells a successful call with an unusable answer from a failed call.
        return NoHandleArray;
    }
    return hr;
}

HRESULT ProgrammerPortProxy::SetReport(IUnknown* sink)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetReport(sink)) : E_FAIL;
}

HRESULT ProgrammerPortProxy::SetOptions(appframe::String options)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->SetOptions(Bstr(options).Get()))
                       : E_FAIL;
}

HRESULT ProgrammerPortProxy::GetInterface(IProgrammerPort** port) const
{
    // A null `port` is accepted and nothing is written; the result is S_OK either way.
    if (port) {
        *port = Interface();
    }
    return S_OK;
}

HRESULT ProgrammerPortProxy::CheckPort(long value)
{
    return Interface() ? ThrowIfPodLinkException(Interface()->CheckPort(value)) : E_FAIL;
}

IUnknown* ProgrammerPortProxy::GetTransport()
{
    if (!Interface()) {
        return nullptr;
    }
    IUnknown* transport = nullptr;
    const HRESULT hr = ThrowIfPodLinkException(Interface()->GetTransport(&transport));
    if (FAILED(hr)) {
        return nullptr;
    }
    // Leaves the caller a borrowed pointer: it must neither be released nor be kept without an
    // AddRef.
    proxycalls::ReturnReference(hr, transport);
    return transport;
}
