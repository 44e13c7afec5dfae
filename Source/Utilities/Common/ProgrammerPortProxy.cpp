// Client proxy of IProgrammerPort.
#include "ProgrammerPortProxy.h"

#include <atomic>

#include <winsupport/Bstr.h>
#include <winsupport/SafeArray.h>
#include <winsupport/Variant.h>

#include "ProxyCalls.h"
#include "VariantArrays.h"

using winsupport::Bstr;

namespace {

std::atomic<std::int32_t> g_created{0};

} // namespace

ProgrammerPortProxy::ProgrammerPortProxy()
    : owned_(true), creationNumber_(proxycalls::NextNumber(g_created))
{
    if (FAILED(::CoCreateInstance(CLSID_ProgrammerPort, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IProgrammerPort, reinterpret_cast<void**>(&port_)))) {
        port_ = nullptr;
    }
}

ProgrammerPortProxy::ProgrammerPortProxy(IUnknown* unknown)
    : owned_(true), creationNumber_(proxycalls::NextNumber(g_created))
{
    if (!unknown ||
        FAILED(unknown->QueryInterface(IID_IProgrammerPort, reinterpret_cast<void**>(&port_)))) {
        port_ = nullptr;
    }
}

ProgrammerPortProxy::ProgrammerPortProxy(IProgrammerPort* port)
    : owned_(false), creationNumber_(proxycalls::NextNumber(g_created)), port_(port)
{
}

ProgrammerPortProxy::~ProgrammerPortProxy()
{
    if (owned_ && port_) {
        port_->Release();
    }
}

HRESULT ProgrammerPortProxy::ClosePort()
{
    if (!port_) {
        return E_FAIL;
    }
    port_->ClosePort();
    return S_OK;
}

HRESULT ProgrammerPortProxy::GetLastError(appframe::String& text)
{
    if (!port_) {
        text = "ProgramPort::port open failed";
        return E_FAIL;
    }
    proxycalls::GetText(text, [&](BSTR* written) { return port_->GetLastError(written); });
    return S_OK;
}

HRESULT ProgrammerPortProxy::IsPortOpen(long* isOpen)
{
    if (isOpen) {
        *isOpen = 0;
    }
    return port_ ? port_->IsPortOpen(isOpen) : E_FAIL;
}

HRESULT ProgrammerPortProxy::OpenPort(const std::string& portName)
{
    return port_ ? port_->OpenPort(Bstr(portName).Get()) : E_FAIL;
}

HRESULT ProgrammerPortProxy::SetDirectory(const std::string& installDirectory)
{
    return port_ ? port_->SetDirectory(Bstr(installDirectory).Get()) : E_FAIL;
}

HRESULT ProgrammerPortProxy::GetPorts(std::vector<std::string>& ports)
{
    if (!port_) {
        return E_FAIL;
    }
    ports.clear();
    winsupport::Variant list;
    if (FAILED(port_->GetPorts(list.Get()))) {
        return E_FAIL;
    }
    // Anything but an array of names counts as no names.
    ReadStringElements(*list.Get(), ports);
    return S_OK;
}

HRESULT ProgrammerPortProxy::USBUnRegisterNotification(const std::vector<long>& handles)
{
    if (!port_) {
        return E_FAIL;
    }
    winsupport::Variant list;
    winsupport::SafeArray array = winsupport::SafeArray::FromVector(VT_I4, handles);
    if (!array.Get()) {
        return E_OUTOFMEMORY;
    }
    list->vt = VT_ARRAY | VT_I4;
    list->parray = array.Detach();
    return port_->USBUnRegisterNotification(list.Get());
}

HRESULT ProgrammerPortProxy::USBRegisterNotification(long window, std::vector<long>& handles)
{
    if (!port_) {
        return E_FAIL;
    }
    handles.clear();
    winsupport::Variant list;
    const HRESULT hr = port_->USBRegisterNotification(window, list.Get());
    if (FAILED(hr)) {
        return hr;
    }
    if (!ReadLongElements(*list.Get(), handles)) {
        return NoHandleArray;
    }
    return hr;
}

HRESULT ProgrammerPortProxy::SetReport(IUnknown* sink)
{
    return port_ ? port_->SetReport(sink) : E_FAIL;
}

HRESULT ProgrammerPortProxy::SetOptions(appframe::String options)
{
    return port_ ? port_->SetOptions(Bstr(options).Get()) : E_FAIL;
}

HRESULT ProgrammerPortProxy::GetInterface(IProgrammerPort** port) const
{
    if (port) {
        *port = port_;
    }
    return S_OK;
}

HRESULT ProgrammerPortProxy::CheckPort(long value)
{
    return port_ ? port_->CheckPort(value) : E_FAIL;
}

IUnknown* ProgrammerPortProxy::GetTransport()
{
    if (!port_) {
        return nullptr;
    }
    IUnknown* transport = nullptr;
    const HRESULT hr = port_->GetTransport(&transport);
    if (FAILED(hr)) {
        return nullptr;
    }
    proxycalls::ReturnReference(hr, transport);
    return transport;
}
