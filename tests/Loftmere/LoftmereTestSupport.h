// What the tests of the registered programming objects share: a report sink
// that records what the objects tell it, the three objects a client creates,
// last-error texts, and dispatch calls by name.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include <oaidl.h>

#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>

#include "Loftmere.h"
#include "TestComObject.h"

namespace loftmere_test {

using winsupport::Bstr;
using winsupport::ComPtr;

// The report sink: "DoDisplayReport", "SetBusy", "SetPower", "SetProgress" by
// name, each call recorded as "DoDisplayReport <action> | <result>" or
// "SetBusy 1". It lives on the test's stack: release every object that holds
// it first.
class RecordingSink : public TestComObject<IDispatch> {
public:
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override
    {
        static const wchar_t* const known[] = {L"DoDisplayReport", L"SetBusy", L"SetPower",
                                               L"SetProgress"};
        for (UINT n = 0; n < count; ++n) {
            ids[n] = DISPID_UNKNOWN;
            for (DISPID id = 0; id < 4; ++id) {
                if (std::wstring(names[n]) == known[id]) {
                    ids[n] = id + 1;
                }
            }
            if (ids[n] == DISPID_UNKNOWN) {
                return DISP_E_UNKNOWNNAME;
            }
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters,
                                     VARIANT*, EXCEPINFO*, UINT*) override
    {
        // Dispatch arguments come last first.
        const auto text = [&](UINT position) {
            const VARIANTARG& argument = parameters->rgvarg[parameters->cArgs - 1 - position];
            if (argument.vt == VT_BSTR) {
                return Bstr::ToText(argument.bstrVal);
            }
            std::string value = argument.vt == VT_I4 ? "" : "vt";
            value += std::to_string(argument.vt == VT_I4 ? argument.lVal : long{argument.vt});
            return value;
        };
        static const char* const names[] = {"DoDisplayReport", "SetBusy", "SetPower",
                                            "SetProgress"};
        if (id < 1 || id > 4) {
            return DISP_E_MEMBERNOTFOUND;
        }
        std::string entry = names[id - 1];
        entry += ' ';
        entry += text(0);
        if (parameters->cArgs > 1) {
            entry += " | ";
            entry += text(1);
        }
        calls.push_back(entry);
        return S_OK;
    }

    std::vector<std::string> calls;
};

template <typename Interface>
std::string LastError(Interface* object)
{
    Bstr text;
    object->GetLastError(text.Put());
    return text.ToString();
}

template <typename Interface>
ComPtr<Interface> Create(REFCLSID clsid)
{
    ComPtr<Interface> object;
    EXPECT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Interface),
                                       object.PutVoid()));
    return object;
}

// The three objects a client of the server creates.
struct ProgrammingObjects {
    ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
    ComPtr<IProgramDevice> device = Create<IProgramDevice>(CLSID_ProgramDevice);
    ComPtr<IProgrammer> programmer = Create<IProgrammer>(CLSID_Programmer);

    void SetReport(IUnknown* sink)
    {
        EXPECT_EQ(S_OK, port->SetReport(sink));
        EXPECT_EQ(S_OK, device->SetReport(sink));
        EXPECT_EQ(S_OK, programmer->SetReport(sink));
    }

    // Opens `portName` from `folder` and wires the Programmer and ProgramDevice to it.
    HRESULT Connect(const std::string& folder, const std::string& portName = "LPT1")
    {
        port->SetDirectory(Bstr(folder).Get());
        HRESULT hr = port->OpenPort(Bstr(portName).Get());
        if (SUCCEEDED(hr)) {
            hr = programmer->SetPort(port.Get());
        }
        if (SUCCEEDED(hr)) {
            hr = device->SetProgrammer(programmer.Get());
        }
        return hr;
    }
};

// Calls a method by name through IDispatch with the given arguments (first
// argument first); the code of a failure, from EXCEPINFO when it sends one.
inline HRESULT CallByName(IUnknown* object, const wchar_t* name, std::vector<VARIANT> arguments,
                          VARIANT* result = nullptr)
{
    ComPtr<IDispatch> dispatch;
    HRESULT hr = object->QueryInterface(IID_IDispatch, dispatch.PutVoid());
    if (FAILED(hr)) {
        return hr;
    }
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR text = const_cast<LPOLESTR>(name);
    hr = dispatch->GetIDsOfNames(IID_NULL, &text, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS parameters{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception{};
    hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, result,
                          &exception, nullptr);
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
    return hr == DISP_E_EXCEPTION ? exception.scode : hr;
}

inline VARIANT Long(long value)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

inline VARIANT ByRef(VARIANT* target)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = target;
    return v;
}

} // namespace loftmere_test
