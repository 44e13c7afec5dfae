// The COM class ProgrammerPort: lists the ports through which a programming
// pod can be reached, opens one on Tarnwick's pod link (its only transport,
// created with the object) and lends that link to the Programmer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <comserver/ComObject.h>
#include <comserver/Dispatch.h>
#include <comserver/ErrorObject.h>
#include <comserver/MethodGuards.h>
#include <comserver/ScriptingPage.h>
#include <winsupport/SlimLock.h>

#include "IceHighWayProxy.h"
#include "Loftmere.h"
#include "OperationLock.h"
#include "ProgrammingErrors.h"
#include "ReportProxy.h"

class CProgrammerPort
    : public comserver::ComObject<CProgrammerPort, comserver::Dual<IProgrammerPort>,
                          comserver::DescribedFailures<CProgrammerPort, IProgrammerPort>> {
public:
    // What a failed call tells its client (the error object): see
    // comserver::DescribedFailures.
    static constexpr const char kErrorSource[] = "Loftmere.ProgrammerPort";
    const comserver::ErrorText* LastErrorText() const noexcept { return &lastError_; }
    std::string CodeText(HRESULT code) const;

    HRESULT FinalConstruct();
    void FinalRelease() noexcept;

    // IProgrammerPort, in table order.
    HRESULT STDMETHODCALLTYPE OnStartPage(IUnknown* piUnk) override;
    HRESULT STDMETHODCALLTYPE OnEndPage() override;
    HRESULT STDMETHODCALLTYPE GetPorts(VARIANT* portlist) override;
    HRESULT STDMETHODCALLTYPE OpenPort(BSTR portname) override;
    HRESULT STDMETHODCALLTYPE IsPortOpen(LONG* isopen) override;
    HRESULT STDMETHODCALLTYPE GetLastError(BSTR* errorstring) override;
    HRESULT STDMETHODCALLTYPE SetDirectory(BSTR installdirectory) override;
    HRESULT STDMETHODCALLTYPE ClosePort() override;
    HRESULT STDMETHODCALLTYPE GetTransport(IUnknown** transport) override;
    HRESULT STDMETHODCALLTYPE SetLastError(BSTR errorstring) override;
    HRESULT STDMETHODCALLTYPE USBUnRegisterNotification(VARIANT* handles) override;
    HRESULT STDMETHODCALLTYPE USBRegisterNotification(LONG wnd, VARIANT* handles) override;
    HRESULT STDMETHODCALLTYPE CheckPort(LONG value) override;
    HRESULT STDMETHODCALLTYPE SetReport(IUnknown* sink) override;
    HRESULT STDMETHODCALLTYPE SetOptions(BSTR str) override;
    HRESULT STDMETHODCALLTYPE DoRelease() override;

private:
    // Which transport is open: none, or the pod link.
    static constexpr long NoTransport = -1;
    static constexpr long PodLinkTransport = 0;

    // The pod link proxy, or null.
    IceHighWayProxy* Link() const;
    // The lock of the pod link's operations (OperationLock.h), or null.
    std::shared_ptr<OperationLock> LinkLock() const;
    // The pod link proxy, made if there is none; null when it cannot be
    // made. Once made it stays until the final release.
    IceHighWayProxy* EnsureLink();
    // Lists the pod link's ports into the pod port list (and `names`); on
    // failure sets the last error and leaves the list as it was.
    HRESULT ListPodPorts(IceHighWayProxy& link, std::vector<std::string>& names);
    HRESULT Open(const std::string& name);

    std::unique_ptr<ReportProxy> report_;
    std::string options_; // handed to no transport of this build
    comserver::ScriptingPage scriptingPage_;
    long transportKind_ = NoTransport;
    std::vector<std::string> podPorts_;
    std::unique_ptr<IceHighWayProxy> link_;
    comserver::ErrorText lastError_;
    std::string installFolder_;
    std::string openPortName_;
    OperationLock operation_;
    std::shared_ptr<OperationLock> linkOperation_; // made with the link
    // Guards the fields above that the port list and status calls share with
    // the operations (the link proxy as it is made, the lists, the texts, the
    // transport kind); never held across a call out of the object.
    mutable winsupport::SlimMutex stateMutex_;
};
