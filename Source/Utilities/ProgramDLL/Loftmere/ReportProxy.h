// Proxy of the report sink: the programmer application's dispatch object,
// called late-bound by name ("DoDisplayReport", "SetBusy", "SetPower",
// "SetProgress"). A name the sink does not know is skipped.
#pragma once

#include <array>
#include <memory>

// The OLE headers build on the types of windows.h, so it comes first.
#include <windows.h>

#include <oaidl.h>

#include <appframe/String.h>
#include <winsupport/ComPtr.h>

class ProgrammerPortProxy;
class ProgrammerProxy;

class ReportProxy {
public:
    ReportProxy() = default;
    ReportProxy(const ReportProxy&) = delete;
    ReportProxy& operator=(const ReportProxy&) = delete;
    virtual ~ReportProxy() = default;

    // Binds the proxy to a sink, dropping any earlier binding first. A null
    // sink answers E_POINTER and leaves the binding as it was; a sink without
    // IDispatch leaves the proxy unbound and answers the query's failure.
    // Otherwise the four names are looked up and the answer is that of the
    // last lookup ("SetProgress").
    virtual HRESULT SetReport(IUnknown* sink);
    // The sink receives the two texts in reverse order: its first parameter
    // is `second`, its second parameter `first`.
    virtual HRESULT DoDisplayReport(const appframe::String& first, const appframe::String& second);
    virtual HRESULT SetBusy(long busy);
    virtual HRESULT SetPower(long power);
    virtual HRESULT SetProgress(long progress);
    // The sink given to the last successful SetReport (null before, and after
    // a failed one), without a reference of its own.
    virtual IUnknown* GetSink() const noexcept { return sink_; }

    // Locales of the lookups and of the calls.
    static constexpr LCID LookupLocale = 0x400;
    static constexpr LCID CallLocale = 0x800;

private:
    enum Name { DoDisplayReportName, SetBusyName, SetPowerName, SetProgressName, NameCount };
    HRESULT Invoke(Name name, VARIANTARG* arguments, UINT count);
    HRESULT InvokeNumber(Name name, long value);
    void Unbind() noexcept;

    IUnknown* sink_ = nullptr; // kept alive by dispatch_
    winsupport::ComPtr<IDispatch> dispatch_;
    std::array<DISPID, NameCount> ids_{DISPID_UNKNOWN, DISPID_UNKNOWN, DISPID_UNKNOWN,
                                       DISPID_UNKNOWN};
};

// Binds a programmer and its port (borrowed from the programmer) to the sink
// of `report`, when it has one, and answers the port's proxy.
std::unique_ptr<ProgrammerPortProxy> BindProgrammerPort(ProgrammerProxy& programmer,
                                                        const ReportProxy* report);
