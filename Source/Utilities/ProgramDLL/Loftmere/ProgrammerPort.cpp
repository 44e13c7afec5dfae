// The port object: port list, opening a port on the pod link, lending the link.
#include "ProgrammerPort.h"

#include <algorithm>
#include <cstdio>

#include <comserver/MethodGuards.h>
#include <winsupport/Bstr.h>
#include <winsupport/ErrorObject.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/VariantArrays.h>

#include "MethodParameters.h"
#include "ZelmException.h"

using comserver::Contained;
using comserver::PassThrough;
using methodparameters::AnswerText;
using methodparameters::KeepText;
using winsupport::Bstr;

namespace {

// Why the pod link refused a call: its error object's text and the code.
std::string LinkReason(HRESULT code)
{
    std::string text = winsupport::TakeErrorDescription();
    char number[16];
    std::snprintf(number, sizeof number, "(0x%08lX)", static_cast<unsigned long>(code));
    return text.empty() ? number : text + " " + number;
}

} // namespace

HRESULT CProgrammerPort::FinalConstruct()
{
    RETURN_IF_FAILED(AggregateFreeThreadedMarshaler());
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
    return PassThrough<CZelmException>([&] {
        if (!EnsureLink()) {
            return E_FAIL;
        }
        RETURN_IF_FAILED(ListPodPorts());
        if (podPorts_.empty()) {
            return S_OK; // the caller's VARIANT stays as it was
        }
        return winsupport::StoreStringArray(portlist, VT_BSTR, podPorts_);
    });
}

HRESULT CProgrammerPort::OpenPort(BSTR portname)
{
    return PassThrough<CZelmException>([&] {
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
            RETURN_IF_FAILED(ListPodPorts());
        }
        if (std::find(podPorts_.begin(), podPorts_.end(), name) == podPorts_.end()) {
            transportKind_ = NoTransport;
            lastError_ = "port " + name + " not found";
            return E_FAIL;
        }
        if (const HRESULT opened = link_->SetIceInterface(name, installFolder_); FAILED(opened)) {
            // The link has no open port now, so it is not lent out either.
            openPortName_.clear();
            transportKind_ = NoTransport;
            // What the link said tells another program holding the pod from
            // a pod that failed.
            lastError_ = "can't open port " + name + ": " + LinkReason(opened);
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
    return PassThrough<CZelmException>([&] {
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
    return PassThrough<CZelmException>([&] {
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
    return Contained([&] {
        if (transportKind_ != PodLinkTransport || !link_ || !link_->Interface()) {
            return E_FAIL;
        }
        // The caller gets its own reference, as COM requires.
        *transport = link_->Interface();
        (*transport)->AddRef();
        return S_OK;
    });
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
    return PassThrough<CZelmException>([&] {
        std::vector<long> list;
        if (!winsupport::ReadLongElements(*handles, list)) {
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
    return PassThrough<CZelmException>([&] {
        if (!link_) {
            return E_FAIL;
        }
        unsigned long handle = 0;
        const HRESULT hr = link_->USBRegisterNotification(wnd, &handle);
        if (FAILED(hr)) {
            return hr;
        }
        const HRESULT stored =
            winsupport::StoreArray(handles, VT_I4, std::vector<long>{static_cast<long>(handle)});
        if (FAILED(stored)) {
            link_->USBUnRegisterNotification(static_cast<long>(handle));
            return stored;
        }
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
