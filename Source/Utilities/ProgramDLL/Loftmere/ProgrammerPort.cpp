// The port object: port list, opening a port on the pod link, lending the link.
#include "ProgrammerPort.h"

#include <algorithm>

#include <winsupport/Bstr.h>
#include <winsupport/SafeArray.h>

#include "MethodGuards.h"
#include "MethodParameters.h"
#include "VariantArrays.h"

using methodguard::AnswerText;
using methodguard::Contained;
using methodguard::KeepText;
using methodguard::PassThrough;
using winsupport::Bstr;

namespace {

// A new VT_ARRAY|VT_BSTR array of the names in the caller's VARIANT; what the
// VARIANT held before stays the caller's.
HRESULT StoreNames(VARIANT* target, const std::vector<std::string>& names)
{
    winsupport::SafeArray array(
        ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size())));
    if (!array.Get()) {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        Bstr name(names[i]);
        LONG index = static_cast<LONG>(i);
        const HRESULT hr = ::SafeArrayPutElement(array.Get(), &index, name.Get()); // copies
        if (FAILED(hr)) {
            return hr;
        }
    }
    ::VariantInit(target);
    target->vt = VT_ARRAY | VT_BSTR;
    target->parray = array.Detach();
    return S_OK;
}

} // namespace

HRESULT CProgrammerPort::FinalConstruct()
{
    const HRESULT hr = AggregateFreeThreadedMarshaler();
    if (FAILED(hr)) {
        return hr;
    }
    EnsureLink();
    return S_OK;
}

void CProgrammerPort::FinalRelease() noexcept
{
    // Releasing the pod link object closes its port when nobody else holds it.
    link_.reset();
    report_.reset();
    scriptingPage_.OnEndPage();
}

bool CProgrammerPort::EnsureLink()
{
    if (!link_) {
        try {
            link_ = std::make_unique<IceHighWayProxy>();
        } catch (const std::bad_alloc&) {
            lastError_ = "Create Ice Transport failed";
            return false;
        }
    }
    return true;
}

HRESULT CProgrammerPort::ListPodPorts()
{
    std::vector<std::string> names;
    const HRESULT hr = link_->GetIcePorts(names);
    if (FAILED(hr)) {
        lastError_ = "Get Ice Transport ports failed";
        return hr;
    }
    podPorts_ = std::move(names);
    return S_OK;
}

HRESULT CProgrammerPort::OnStartPage(IUnknown* piUnk)
{
    return Contained([&] { return scriptingPage_.OnStartPage(piUnk); });
}

HRESULT CProgrammerPort::OnEndPage()
{
    scriptingPage_.OnEndPage();
    return S_OK;
}

HRESULT CProgrammerPort::GetPorts(VARIANT* portlist)
{
    if (!portlist) {
        return E_POINTER;
    }
    return PassThrough([&] {
        if (!EnsureLink()) {
            return E_FAIL;
        }
        const HRESULT hr = ListPodPorts();
        if (FAILED(hr)) {
            return hr;
        }
        if (podPorts_.empty()) {
            return S_OK; // the caller's VARIANT stays as it was
        }
        return StoreNames(portlist, podPorts_);
    });
}

HRESULT CProgrammerPort::OpenPort(BSTR portname)
{
    return PassThrough([&] {
        const std::string name = Bstr::ToText(portname);
        if (report_) {
            // The sink shows the action "ProgrammerPort::OpenPort" with the
            // port name as its result (it takes the texts in reverse order).
            report_->DoDisplayReport(name, "ProgrammerPort::OpenPort");
        }
        if (!EnsureLink()) {
            return E_FAIL;
        }
        if (podPorts_.empty()) {
            const HRESULT hr = ListPodPorts();
            if (FAILED(hr)) {
                return hr;
            }
        }
        if (std::find(podPorts_.begin(), podPorts_.end(), name) == podPorts_.end()) {
            transportKind_ = NoTransport;
            lastError_ = "port " + name + " not found";
            return E_FAIL;
        }
        if (FAILED(link_->SetIceInterface(name, installFolder_))) {
            // The link has no open port now, so it is not lent out either.
            openPortName_.clear();
            transportKind_ = NoTransport;
            lastError_ = "can't open port " + name;
            return E_FAIL;
        }
        openPortName_ = name;
        transportKind_ = PodLinkTransport;
        return S_OK;
    });
}

HRESULT CProgrammerPort::IsPortOpen(LONG* isopen)
{
    if (!isopen) {
        return E_POINTER;
    }
    *isopen = 0;
    return PassThrough([&] {
        if (!link_ || !link_->IsLinkOpen() || FAILED(link_->TransportIntegrity())) {
            return E_FAIL;
        }
        *isopen = 1;
        return S_OK;
    });
}

HRESULT CProgrammerPort::GetLastError(BSTR* errorstring)
{
    return AnswerText(errorstring, lastError_);
}

HRESULT CProgrammerPort::SetDirectory(BSTR installdirectory)
{
    return KeepText(installFolder_, installdirectory);
}

HRESULT CProgrammerPort::ClosePort()
{
    return PassThrough([&] {
        if (link_) {
            link_->CloseIceInterface();
        }
        return S_OK;
    });
}

HRESULT CProgrammerPort::GetTransport(IUnknown** transport)
{
    if (!transport) {
        return E_POINTER;
    }
    if (transportKind_ != PodLinkTransport || !link_ || !link_->Interface()) {
        return E_FAIL;
    }
    // The caller gets its own reference, as COM requires.
    *transport = link_->Interface();
    (*transport)->AddRef();
    return S_OK;
}

HRESULT CProgrammerPort::SetLastError(BSTR errorstring)
{
    return KeepText(lastError_, errorstring);
}

HRESULT CProgrammerPort::USBUnRegisterNotification(VARIANT* handles)
{
    if (!handles) {
        return E_POINTER;
    }
    return PassThrough([&] {
        std::vector<long> list;
        if (!ReadLongElements(*handles, list)) {
            return E_INVALIDARG;
        }
        if (!link_) {
            return E_FAIL;
        }
        HRESULT result = S_OK;
        for (const long handle : list) {
            const HRESULT hr = link_->USBUnRegisterNotification(handle);
            if (FAILED(hr) && SUCCEEDED(result)) {
                result = hr;
            }
        }
        return result;
    });
}

HRESULT CProgrammerPort::USBRegisterNotification(LONG wnd, VARIANT* handles)
{
    if (!handles) {
        return E_POINTER;
    }
    return PassThrough([&] {
        if (!link_) {
            return E_FAIL;
        }
        unsigned long handle = 0;
        const HRESULT hr = link_->USBRegisterNotification(wnd, &handle);
        if (FAILED(hr)) {
            return hr;
        }
        winsupport::SafeArray array = winsupport::SafeArray::FromVector(
            VT_I4, std::vector<long>{static_cast<long>(handle)});
        if (!array.Get()) {
            link_->USBUnRegisterNotification(static_cast<long>(handle));
            return E_OUTOFMEMORY;
        }
        ::VariantInit(handles);
        handles->vt = VT_ARRAY | VT_I4;
        handles->parray = array.Detach();
        return hr;
    });
}

HRESULT CProgrammerPort::CheckPort(LONG)
{
    return S_OK;
}

HRESULT CProgrammerPort::SetReport(IUnknown* sink)
{
    return Contained([&] {
        if (!report_) {
            report_ = std::make_unique<ReportProxy>();
        }
        return report_->SetReport(sink);
    });
}

HRESULT CProgrammerPort::SetOptions(BSTR str)
{
    return KeepText(options_, str);
}

HRESULT CProgrammerPort::DoRelease()
{
    return S_OK;
}
