// Proxy of the report sink.
#include "ReportProxy.h"

#include <winsupport/Bstr.h>

#include "ProgrammerPortProxy.h"
#include "ProgrammerProxy.h"

namespace {

// The sink's names, in lookup order (the order of ReportProxy::Name).
const wchar_t* const g_names[] = {L"DoDisplayReport", L"SetBusy", L"SetPower", L"SetProgress"};

} // namespace

// Clears all three fields together: sink_ is a bare pointer that only dispatch_ keeps alive, and
// dispatch ids found for one object mean nothing on the next.
void ReportProxy::Unbind() noexcept
{
    dispatch_.Reset();
    sink_ = nullptr;
    ids_.fill(DISPID_UNKNOWN);
}

HRESULT ReportProxy::SetReport(IUnknown* sink)
{
    if (!sink) {
        return E_POINTER;
    }
    // The caller must hold its own reference to the sink: when the same object is bound again,
    // this may release the last other one before the query below.
    Unbind();
    const HRESULT queried = winsupport::QueryTo(sink, dispatch_);
    if (FAILED(queried)) {
        Unbind();
        return queried;
    }
    HRESULT hr = S_OK;
    for (int name = 0; name < NameCount; ++name) {
        LPOLESTR text = const_cast<LPOLESTR>(g_names[name]);
        DISPID id = DISPID_UNKNOWN;
        hr = dispatch_->GetIDsOfNames(IID_NULL, &text, 1, LookupLocale, &id);
        // A failed lookup marks only its own name as unknown and the loop goes on. A sink without
        // SetBusy but with SetProgress still answers S_OK here, and only SetBusy calls then give
        // E_FAIL.
        ids_[static_cast<size_t>(name)] = SUCCEEDED(hr) ? id : DISPID_UNKNOWN;
    }
    sink_ = sink;
    return hr;
}

HRESULT ReportProxy::Invoke(Name name, VARIANTARG* arguments, UINT count)
{
    // The enum value is the index into ids_, so g_names and Name must keep the same order.
    const DISPID id = ids_[name];
    if (!dispatch_ || id == DISPID_UNKNOWN) {
        return E_FAIL;
    }
    // All arguments are positional. The null result and exception pointers below mean that the
    // caller learns only the HRESULT of the call.
    DISPPARAMS parameters{arguments, nullptr, count, 0};
    return dispatch_->Invoke(id, IID_NULL, CallLocale, DISPATCH_METHOD, &parameters, nullptr,
                             nullptr, nullptr);
}

HRESULT ReportProxy::DoDisplayReport(const appframe::String& first, const appframe::String& second)
{
    // Checked here as well as in Invoke, so that no strings are allocated for a call that cannot
    // be made.
    if (!dispatch_ || ids_[DoDisplayReportName] == DISPID_UNKNOWN) {
        return E_FAIL;
    }
    // These own the strings until the function returns; the VARIANTARGs only borrow them and must
    // not be cleared.
    winsupport::Bstr firstText(first);
    winsupport::Bstr secondText(second);
    // A dispatch call takes its arguments last first: position 0 is the
    // sink's last parameter.
    VARIANTARG arguments[2];
    arguments[0].vt = VT_BSTR;
    arguments[0].bstrVal = firstText.Get();
    arguments[1].vt = VT_BSTR;
    arguments[1].bstrVal = secondText.Get();
    return Invoke(DoDisplayReportName, arguments, 2);
}

HRESULT ReportProxy::InvokeNumber(Name name, long value)
{
    VARIANTARG argument;
    argument.vt = VT_I4;
    argument.lVal = value;
    return Invoke(name, &argument, 1);
}

HRESULT ReportProxy::SetBusy(long busy)
{
    return InvokeNumber(SetBusyName, busy);
}

HRESULT ReportProxy::SetPower(long power)
{
    return InvokeNumber(SetPowerName, power);
}

HRESULT ReportProxy::SetProgress(long progress)
{
    return InvokeNumber(SetProgressName, progress);
}

std::unique_ptr<ProgrammerPortProxy> BindProgrammerPort(ProgrammerProxy& programmer,
                                                        const ReportProxy* report)
{
    // Held for the call: binding another object may let its reference go
    // (the programmer's report proxy may hold the sink's only one).
    winsupport::ComPtr<IUnknown> sink(report ? report->GetSink() : nullptr);
    if (sink) {
        // The result is not looked at, so a programmer that refuses the sink still gets its port
        // wrapped and returned.
        programmer.SetReport(sink.Get());
    }
    IUnknown* port = nullptr;
    programmer.GetPort(&port); // borrowed
    auto proxy = std::make_unique<ProgrammerPortProxy>(port);
    if (sink) {
        proxy->SetReport(sink.Get());
    }
    return proxy;
}
