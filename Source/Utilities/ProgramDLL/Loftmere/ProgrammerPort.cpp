// The port object: port list, opening a port on the pod link, lending the link.
#include "ProgrammerPort.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <comserver/MethodGuards.h>
#include <winsupport/Bstr.h>
#include <winsupport/ErrorObject.h>
#include <winsupport/ErrorPropagation.h>
#include <winsupport/VariantArrays.h>

#include "MethodParameters.h"
#include "PodLinkErrors.h"
#include "PodLinkOperation.h"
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
    linkOperation_.reset(); // which tells the link object about operations
    report_.reset();
    scriptingPage_.OnEndPage();
}

std::string CProgrammerPort::CodeText(HRESULT code) const
{
    if (code == PROG_E_BUSY) {
        return BusyText(operation_, "ProgrammerPort", LinkLock());
    }
    return ProgrammingErrorText(code);
}

IceHighWayProxy* CProgrammerPort::Link() const
{
    const std::lock_guard hold(stateMutex_);
    return link_.get();
}

std::shared_ptr<OperationLock> CProgrammerPort::LinkLock() const
{
    const std::lock_guard hold(stateMutex_);
    return linkOperation_;
}

IceHighWayProxy* CProgrammerPort::EnsureLink()
{
    {
        const std::lock_guard hold(stateMutex_);
        if (link_) {
            return link_.get();
        }
    }
    std::unique_ptr<IceHighWayProxy> made;
    try {
        made = std::make_unique<IceHighWayProxy>();
    } catch (const std::bad_alloc&) {
        lastError_ = "Create Ice Transport failed";
        return nullptr;
    }
    std::shared_ptr<OperationLock> lock;
    if (FAILED(LinkOperationLock(made->Interface(), lock))) {
        lastError_ = LinkNotToldText;
        return nullptr;
    }
    const std::lock_guard hold(stateMutex_);
    if (!link_) {
        link_ = std::move(made); // else another thread made it first
        linkOperation_ = std::move(lock);
    }
    return link_.get();
}

HRESULT CProgrammerPort::ListPodPorts(IceHighWayProxy& link, std::vector<std::string>& names)
{
    names.clear();
    const HRESULT hr = link.GetIcePorts(names);
    if (FAILED(hr)) {
        lastError_ = "Get Ice Transport ports failed";
        return hr;
    }
    const std::lock_guard hold(stateMutex_);
    podPorts_ = names;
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
    // The port list: answered also while an operation runs.
    return PassThrough<CZelmException>([&] {
        IceHighWayProxy* link = EnsureLink();
        if (!link) {
            return E_FAIL;
        }
        std::vector<std::string> names;
        RETURN_IF_FAILED(ListPodPorts(*link, names));
        if (names.empty()) {
            return S_OK; // the caller's VARIANT stays as it was
        }
        return winsupport::StoreStringArray(portlist, VT_BSTR, names);
    });
}

HRESULT CProgrammerPort::OpenPort(BSTR portname)
{
    return PassThrough<CZelmException>([&] {
        return Exclusive(operation_, LinkLock(), "OpenPort",
                         [&] { return Open(Bstr::ToText(portname)); });
    });
}

HRESULT CProgrammerPort::Open(const std::string& name)
{
    if (report_) {
        // The sink shows the action "ProgrammerPort::OpenPort" with the
        // port name as its result (it takes the texts in reverse order).
        report_->DoDisplayReport(name, "ProgrammerPort::OpenPort");
    }
    IceHighWayProxy* link = EnsureLink();
    if (!link) {
        return E_FAIL;
    }
    std::vector<std::string> names;
    std::string installFolder;
    {
        const std::lock_guard hold(stateMutex_);
        names = podPorts_;
        installFolder = installFolder_;
    }
    if (names.empty()) {
        RETURN_IF_FAILED(ListPodPorts(*link, names));
    }
    const auto setKind = [&](long kind, const std::string* openName) {
        const std::lock_guard hold(stateMutex_);
        transportKind_ = kind;
        if (openName) {
            openPortName_ = *openName;
        }
    };
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        setKind(NoTransport, nullptr);
        lastError_ = "port " + name + " not found";
        return E_FAIL;
    }
    const HRESULT opened = link->SetIceInterface(name, installFolder);
    if (FAILED(opened)) {
        // The link has no open port now, so it is not lent out either.
        const std::string none;
        setKind(NoTransport, &none);
        // What the link said tells another program holding the pod from a
        // pod that failed.
        lastError_ = "can't open port " + name + ": " + LinkReason(opened);
        return E_FAIL;
    }
    setKind(PodLinkTransport, &name);
    return S_OK;
}

HRESULT CProgrammerPort::IsPortOpen(LONG* isopen)
{
    if (!isopen) {
        return E_POINTER;
    }
    *isopen = 0;
    // A status call: answered also while an operation runs. Then the link
    // says whether it is open, and its test is left out: it would put traffic
    // between the operation's (a USB round trip per test), and the link
    // refuses it anyway once an operation has begun meanwhile; a test that
    // began first ends before that operation goes on.
    return PassThrough<CZelmException>([&] {
        IceHighWayProxy* link = Link();
        if (!link || !link->IsLinkOpen()) {
            return E_FAIL;
        }
        const std::shared_ptr<OperationLock> linkLock = LinkLock();
        if (!linkLock || !linkLock->HeldElsewhere()) {
            const HRESULT tested = link->TransportIntegrity();
            if (FAILED(tested) && tested != PROG_E_BUSY) {
                return E_FAIL;
            }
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
    return Contained([&] {
        std::string folder = Bstr::ToText(installdirectory);
        const std::lock_guard hold(stateMutex_);
        installFolder_.swap(folder);
        return S_OK;
    });
}

HRESULT CProgrammerPort::ClosePort()
{
    return PassThrough<CZelmException>([&] {
        return Exclusive(operation_, LinkLock(), "ClosePort", [&] {
            if (IceHighWayProxy* link = Link()) {
                link->CloseIceInterface();
            }
            return S_OK;
        });
    });
}

HRESULT CProgrammerPort::GetTransport(IUnknown** transport)
{
    if (!transport) {
        return E_POINTER;
    }
    return Contained([&] {
        const std::lock_guard hold(stateMutex_);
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
        IceHighWayProxy* link = Link();
        if (!link) {
            return E_FAIL;
        }
        HRESULT result = S_OK;
        for (const long handle : list) {
            const HRESULT hr = link->USBUnRegisterNotification(handle);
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
        IceHighWayProxy* link = Link();
        if (!link) {
            return E_FAIL;
        }
        unsigned long handle = 0;
        const HRESULT hr = link->USBRegisterNotification(wnd, &handle);
        if (FAILED(hr)) {
            return hr;
        }
        const HRESULT stored =
            winsupport::StoreArray(handles, VT_I4, std::vector<long>{static_cast<long>(handle)});
        if (FAILED(stored)) {
            link->USBUnRegisterNotification(static_cast<long>(handle));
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
        return Exclusive(operation_, "SetReport", [&] {
            if (!report_) {
                report_ = std::make_unique<ReportProxy>();
            }
            return report_->SetReport(sink);
        });
    });
}

HRESULT CProgrammerPort::SetOptions(BSTR str)
{
    return Contained([&] {
        std::string options = Bstr::ToText(str);
        const std::lock_guard hold(stateMutex_);
        options_.swap(options);
        return S_OK;
    });
}

HRESULT CProgrammerPort::DoRelease()
{
    return S_OK;
}
