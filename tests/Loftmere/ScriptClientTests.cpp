// The registered servers as script clients call them through IDispatch:
// every method that gives a value back, found in the type libraries, called
// with values where a script passes a variable; and what a failing call tells
// the client through the COM error object.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>
#include <oleauto.h>

#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>
#include <winsupport/Variant.h>

#include "Loftmere.h"
#include "Tarnwick.h"

using winsupport::Bstr;
using winsupport::ComPtr;
using winsupport::Variant;

namespace {

const wchar_t* const kProgIds[] = {
    L"Loftmere.Programmer", L"Loftmere.ProgramDevice", L"Loftmere.ProgrammerPort",
    L"Loftmere.Deviceops",  L"Tarnwick.IceHighWay",
};

ComPtr<IDispatch> CreateByProgId(const wchar_t* progId)
{
    CLSID clsid{};
    ComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, CLSIDFromProgID(progId, &clsid));
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     object.PutVoid()));
    return object;
}

// A method of a type library that gives at least one value back.
struct OutMethod {
    std::string name;
    DISPID id = DISPID_UNKNOWN;
    std::vector<VARTYPE> types; // of each parameter, VT_PTR for a pointer
    std::vector<bool> out;      // which parameters give a value back
};

std::vector<OutMethod> OutMethodsOf(IDispatch* object)
{
    std::vector<OutMethod> methods;
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(S_OK, object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put()));
    if (!info) {
        return methods;
    }
    TYPEATTR* attributes = nullptr;
    EXPECT_EQ(S_OK, info->GetTypeAttr(&attributes));
    const WORD count = attributes->cFuncs;
    info->ReleaseTypeAttr(attributes);
    for (UINT i = 0; i < count; ++i) {
        FUNCDESC* function = nullptr;
        if (FAILED(info->GetFuncDesc(i, &function))) {
            continue;
        }
        OutMethod method;
        method.id = function->memid;
        bool givesBack = false;
        for (SHORT p = 0; p < function->cParams; ++p) {
            const ELEMDESC& element = function->lprgelemdescParam[p];
            // Marked [out], or a pointer not marked at all (most of these
            // interfaces' out-parameters are).
            const USHORT flags = element.paramdesc.wParamFlags;
            const bool out = element.tdesc.vt == VT_PTR &&
                             ((flags & PARAMFLAG_FOUT) != 0 || (flags & PARAMFLAG_FIN) == 0);
            method.types.push_back(element.tdesc.vt);
            method.out.push_back(out);
            givesBack = givesBack || out;
        }
        const bool restricted = (function->wFuncFlags & FUNCFLAG_FRESTRICTED) != 0;
        if (givesBack && !restricted && function->invkind == INVOKE_FUNC) {
            Bstr name;
            UINT names = 0;
            info->GetNames(function->memid, name.Put(), 1, &names);
            method.name = name.ToString();
            methods.push_back(method);
        }
        info->ReleaseFuncDesc(function);
    }
    return methods;
}

ULONG References(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

class ScriptClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    void TearDown() override { CoUninitialize(); }

    // Calls a method with `given` at each position that gives a value back
    // and a plain value (a text for a BSTR, else the number 0) elsewhere, as
    // a script that writes "f (x)" or any JScript call does.
    static HRESULT CallWithValues(IDispatch* object, const OutMethod& method, const VARIANT& given)
    {
        std::vector<VARIANTARG> arguments;
        std::vector<Bstr> texts;
        for (size_t p = method.types.size(); p-- > 0;) { // last first
            VARIANTARG argument;
            VariantInit(&argument);
            if (method.out[p]) {
                argument = given;
            } else if (method.types[p] == VT_BSTR) {
                texts.emplace_back(std::string("1"));
                argument.vt = VT_BSTR;
                argument.bstrVal = texts.back().Get();
            } else {
                argument.vt = VT_I4;
                argument.lVal = 0;
            }
            arguments.push_back(argument);
        }
        DISPPARAMS params{arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
        EXCEPINFO exception{};
        UINT argError = 0;
        const HRESULT hr = object->Invoke(method.id, IID_NULL, LOCALE_USER_DEFAULT,
                                          DISPATCH_METHOD, &params, nullptr, &exception,
                                          &argError);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return hr;
    }
};

// Whatever a method answers, a text, a number or an object given where it
// gives a value back stays the caller's: the text is not freed (the heap
// checker sees a double free), the object keeps its references.
TEST_F(ScriptClient, EveryOutParameterLeavesAGivenValueWithTheCaller)
{
    ComPtr<IDispatch> held = CreateByProgId(L"Loftmere.Deviceops"); // a script's `h`
    ASSERT_TRUE(held);
    const ULONG heldReferences = References(held.Get());

    Variant text;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(L"hello");
    Variant object;
    object->vt = VT_DISPATCH;
    object->pdispVal = held.CopyOut();
    Variant number;
    number->vt = VT_I4;
    number->lVal = 7;

    size_t called = 0;
    for (const wchar_t* progId : kProgIds) {
        ComPtr<IDispatch> server = CreateByProgId(progId);
        ASSERT_TRUE(server);
        const std::vector<OutMethod> methods = OutMethodsOf(server.Get());
        EXPECT_FALSE(methods.empty()) << progId;
        for (const OutMethod& method : methods) {
            SCOPED_TRACE(method.name);
            for (int round = 0; round < 2; ++round) {
                for (const Variant* given : {&text, &object, &number}) {
                    CallWithValues(server.Get(), method, *given->Get());
                }
                // A variable that holds the object: whatever the method puts
                // in its place, the object it held is released once, no more.
                Variant variable;
                variable->vt = VT_DISPATCH;
                variable->pdispVal = held.CopyOut();
                VARIANT reference;
                VariantInit(&reference);
                reference.vt = VT_BYREF | VT_VARIANT;
                reference.pvarVal = variable.Get();
                CallWithValues(server.Get(), method, reference);
            }
            ++called;
            ASSERT_EQ(VT_BSTR, text->vt);
            ASSERT_EQ(std::string("hello"), Bstr::ToText(text->bstrVal));
            ASSERT_EQ(heldReferences + 1, References(held.Get()));
        }
    }
    std::printf("%zu methods give a value back\n", called);
    EXPECT_GE(called, 55u); // the five interfaces hold 55 such methods
}

// A failed call through an interface leaves its description in the COM
// error object, as the object's ISupportErrorInfo says: the object's own
// text when the call wrote one, else what the code means, else what an
// object it called said; never a text an earlier call left. A system code
// with nothing more to say, and a call that succeeds, leave none.
TEST_F(ScriptClient, AFailedCallDescribesItselfInTheErrorObject)
{
    const auto create = [](const wchar_t* progId, auto& object) {
        ComPtr<IDispatch> dispatch = CreateByProgId(progId);
        EXPECT_EQ(S_OK, dispatch.As(object));
    };
    ComPtr<IProgrammerPort> port;
    create(L"Loftmere.ProgrammerPort", port);
    ComPtr<IProgrammer> programmer;
    create(L"Loftmere.Programmer", programmer);
    ComPtr<IProgramDevice> device;
    create(L"Loftmere.ProgramDevice", device);
    ComPtr<IDeviceops> deviceops;
    create(L"Loftmere.Deviceops", deviceops);
    ComPtr<IIceHighWay> link;
    create(L"Tarnwick.IceHighWay", link);
    ASSERT_TRUE(port && programmer && device && deviceops && link);
    const Bstr lpt9(std::string("LPT9"));
    const Bstr com1(std::string("COM1"));
    const Bstr none(std::string(""));

    struct Case {
        const char* call;
        IUnknown* object;
        IID iid;
        std::function<HRESULT()> run;
        HRESULT code;
        std::string description;
    };
    const std::string kNoPod = "the Programmer has no pod: SetPort with a port open on a pod first";
    IUnknown* transport = nullptr;
    LONG result = 0;
    const std::vector<Case> cases = {
        {"ProgrammerPort.OpenPort", port.Get(), __uuidof(IProgrammerPort),
         [&] { return port->OpenPort(lpt9.Get()); }, E_FAIL, "port LPT9 not found"},
        // Writes no text, and E_FAIL says no more: nothing, and above all not
        // the text of the failure before.
        {"ProgrammerPort.GetTransport", port.Get(), __uuidof(IProgrammerPort),
         [&] { return port->GetTransport(&transport); }, E_FAIL, "(none)"},
        {"Programmer.SetPort", programmer.Get(), __uuidof(IProgrammer),
         [&] { return programmer->SetPort(port.Get()); }, static_cast<HRESULT>(0x80010006),
         "no pod port is open"},
        {"Programmer.AcquireChip", programmer.Get(), __uuidof(IProgrammer),
         [&] { return programmer->AcquireChip(); }, E_FAIL, kNoPod},
        {"ProgramDevice.PowerOn", device.Get(), __uuidof(IProgramDevice),
         [&] { return device->PowerOn(); }, static_cast<HRESULT>(0x80030020),
         "no Programmer is set"},
        {"ProgramDevice.SetProgrammer", device.Get(), __uuidof(IProgramDevice),
         [&] { return device->SetProgrammer(programmer.Get()); },
         static_cast<HRESULT>(0x80010006), "no pod port is open"},
        // Says why the Programmer it called failed.
        {"ProgramDevice.PowerOn", device.Get(), __uuidof(IProgramDevice),
         [&] { return device->PowerOn(); }, E_FAIL, kNoPod},
        {"Deviceops.EraseAll", deviceops.Get(), __uuidof(IDeviceops),
         [&] { return deviceops->EraseAll(&result); }, E_FAIL, "(none)"},
        {"IceHighWay.SetIceInterface", link.Get(), __uuidof(IIceHighWay),
         [&] { return link->SetIceInterface(com1.Get(), none.Get()); },
         static_cast<HRESULT>(0xC0045A17),
         "no port of that kind: a port is LPT1 to LPT3, USB/ and a pod's serial number, NIL, "
         "or EMU_ and a chip name"},
    };
    const auto described = [] {
        ComPtr<IErrorInfo> error;
        if (GetErrorInfo(0, error.Put()) != S_OK || !error) {
            return std::string("(none)");
        }
        Bstr text;
        error->GetDescription(text.Put());
        return text.ToString();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ComPtr<ISupportErrorInfo> support;
        ASSERT_EQ(S_OK, c.object->QueryInterface(IID_ISupportErrorInfo, support.PutVoid()));
        EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(c.iid));
        EXPECT_EQ(c.code, c.run());
        EXPECT_EQ(c.description, described());
    }

    // The unwired ProgramDevice names the step and what is missing.
    EXPECT_EQ(static_cast<HRESULT>(0x8003001F), device->Erase());
    const std::string erase = described();
    Bstr last;
    ASSERT_EQ(S_OK, device->GetLastError(last.Put()));
    EXPECT_EQ(last.ToString(), erase);
    EXPECT_NE(std::string::npos, erase.find("no pod link is wired")) << erase;

    EXPECT_EQ(E_FAIL, port->GetTransport(&transport));
    EXPECT_EQ(S_OK, port->ClosePort());
    EXPECT_EQ("(none)", described()) << "a call that succeeds clears the older description";
}

} // namespace
