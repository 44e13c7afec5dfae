// The COM server helpers as clients see them: creation, reference counting
// and unloading, the vtable path, and dual dispatch with script-style
// by-reference arguments and exceptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComServerTest.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/ErrorObject.h"
#include "winsupport/Variant.h"
#include "winsupport/VariantArrays.h"

using winsupport::Bstr;
using winsupport::ComPtr;
using winsupport::Variant;

namespace {

class ComServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    void TearDown() override { CoUninitialize(); }

    static ComPtr<IHelperProbe> Create()
    {
        ComPtr<IHelperProbe> probe;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_HelperProbe, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IHelperProbe, probe.PutVoid()));
        return probe;
    }

    static DISPID Id(IDispatch* dispatch, const wchar_t* name)
    {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
        return id;
    }

    // Calls a method by name with the arguments in script order.
    static HRESULT Call(IDispatch* dispatch, const wchar_t* name, std::vector<VARIANT> arguments,
                        EXCEPINFO* info = nullptr)
    {
        std::vector<VARIANTARG> reversed(arguments.rbegin(), arguments.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        EXCEPINFO ignored{};
        UINT argError = 0;
        const HRESULT hr = dispatch->Invoke(Id(dispatch, name), IID_NULL, LOCALE_USER_DEFAULT,
                                            DISPATCH_METHOD, &params, nullptr,
                                            info ? info : &ignored, &argError);
        if (!info) {
            SysFreeString(ignored.bstrSource);
            SysFreeString(ignored.bstrDescription);
            SysFreeString(ignored.bstrHelpFile);
        }
        return hr;
    }

    static VARIANT Long(LONG value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = value;
        return v;
    }

    // What a script passes for a variable: a reference to its VARIANT.
    static VARIANT ByRef(Variant& variable)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_VARIANT;
        v.pvarVal = variable.Get();
        return v;
    }

    static LONG LiveObjects(IHelperProbe* probe)
    {
        LONG count = -1;
        EXPECT_EQ(S_OK, probe->Count(&count));
        return count;
    }
};

using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();

TEST_F(ComServer, CreatesByClassIdAndProgIdAndUnloadsWhenLastObjectGoes)
{
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"ComServerTest.HelperProbe", &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_HelperProbe, clsid));

    ComPtr<IHelperProbe> probe = Create();
    ASSERT_TRUE(probe);
    HMODULE module = GetModuleHandleA("ComServerTest.dll");
    ASSERT_NE(nullptr, module);
    auto canUnload = reinterpret_cast<CanUnloadNow>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnload);
    EXPECT_EQ(S_FALSE, canUnload());

    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, probe.As(dispatch));
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(S_OK, probe.As(unknown));
    ComPtr<IPersist> none;
    EXPECT_EQ(E_NOINTERFACE, probe.As(none));
    EXPECT_EQ(1, LiveObjects(probe.Get()));

    dispatch.Reset();
    unknown.Reset();
    probe.Reset();
    EXPECT_EQ(S_OK, canUnload());
}

// Nothing but an HRESULT crosses the vtable: the guard's own exception is
// answered with its code, and the error object carries its code and text for
// the caller's proxy to raise it again.
TEST_F(ComServer, VtableCallersGetTheExceptionAsItsCodeAndText)
{
    ComPtr<IHelperProbe> probe = Create();
    Bstr text(std::string("lost link"));
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = probe->Throw(static_cast<LONG>(0xC0045A03), text.Get()));
    EXPECT_EQ(static_cast<HRESULT>(0xC0045A03), hr);

    // The error object runs the server's code: the server stays loaded while
    // it lives, also when the object that failed is gone.
    auto canUnload = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ComServerTest.dll"), "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnload);
    probe.Reset();
    EXPECT_EQ(S_FALSE, canUnload());

    std::string passed;
    ASSERT_TRUE(winsupport::TakePassedException(hr, passed));
    EXPECT_EQ("lost link", passed);
    EXPECT_EQ(S_OK, canUnload());
    EXPECT_FALSE(winsupport::TakePassedException(hr, passed)) << "taken once";
    probe = Create();

    // A plain failure carries no exception.
    EXPECT_EQ(static_cast<HRESULT>(0x80030001), probe->Fail(static_cast<LONG>(0x80030001)));
    EXPECT_FALSE(winsupport::TakePassedException(static_cast<HRESULT>(0x80030001), passed));
}

TEST_F(ComServer, VtableCallersGetOtherExceptionsAsAFailureCode)
{
    // Only the guard's own exception type may cross the vtable; a C++
    // exception of any other kind would end a client that cannot catch it.
    ComPtr<IHelperProbe> probe = Create();
    HRESULT hr = S_OK;
    EXPECT_NO_THROW(hr = probe->ThrowOther());
    EXPECT_EQ(E_FAIL, hr);
}

TEST_F(ComServer, DispatchCoercesScriptVariablesForTypedOutParameters)
{
    ComPtr<IHelperProbe> probe = Create();
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, probe.As(dispatch));

    Variant sum;
    ASSERT_EQ(S_OK, Call(dispatch.Get(), L"Add", {Long(40), Long(2), ByRef(sum)}));
    EXPECT_EQ(VT_I4, sum->vt);
    EXPECT_EQ(42, sum->lVal);

    Variant copy;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"LPT1");
    ASSERT_EQ(S_OK, Call(dispatch.Get(), L"Echo", {text, ByRef(copy)}));
    SysFreeString(text.bstrVal);
    ASSERT_EQ(VT_BSTR, copy->vt);
    EXPECT_EQ("LPT1", Bstr::ToText(copy->bstrVal));

    Variant low;
    ASSERT_EQ(S_OK, Call(dispatch.Get(), L"Low", {Long(0x1C0), ByRef(low)}));
    EXPECT_EQ(VT_UI1, low->vt);
    EXPECT_EQ(0xC0, low->bVal);

    // An in-and-out parameter starts from the script's value, whatever its type.
    Variant twice;
    twice->vt = VT_I2;
    twice->iVal = 21;
    ASSERT_EQ(S_OK, Call(dispatch.Get(), L"Twice", {ByRef(twice)}));
    EXPECT_EQ(VT_I4, twice->vt);
    EXPECT_EQ(42, twice->lVal);

    // An interface comes back as IDispatch, so a script can call it.
    Variant self;
    ASSERT_EQ(S_OK, Call(dispatch.Get(), L"Self", {ByRef(self)}));
    ASSERT_EQ(VT_DISPATCH, self->vt);
    Variant again;
    EXPECT_EQ(S_OK, Call(self->pdispVal, L"Add", {Long(1), Long(1), ByRef(again)}));
    EXPECT_EQ(2, again->lVal);
}

// A value given where a method gives one back (a script's "f (x)", a
// literal, every JScript argument) stays the caller's: the method works on a
// private copy, and the caller's text, array and object are neither freed nor
// released, however often the call is made.
TEST_F(ComServer, ValuesGivenForOutParametersStayTheCallers)
{
    ComPtr<IHelperProbe> probe = Create();
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, probe.As(dispatch));
    const auto references = [&] {
        dispatch->AddRef();
        return dispatch->Release();
    };

    Variant text;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(L"hello");
    const BSTR textBefore = text->bstrVal;
    Variant bytes;
    ASSERT_EQ(S_OK, winsupport::StoreByteArray(bytes.Get(), {1, 2, 3}));
    Variant object;
    object->vt = VT_DISPATCH;
    object->pdispVal = dispatch.CopyOut();
    const ULONG referencesBefore = references();

    struct Case {
        const wchar_t* method;
        std::vector<VARIANT> arguments;
    };
    const std::vector<Case> cases = {
        {L"Add", {Long(40), Long(2), *text.Get()}},
        {L"Echo", {*text.Get(), *text.Get()}},
        {L"Low", {Long(0x1C0), *text.Get()}},
        {L"Twice", {Long(21)}},
        {L"Self", {*object.Get()}},
        {L"Self", {*text.Get()}},
        {L"Count", {*object.Get()}},
        {L"Bytes", {Long(4), *bytes.Get()}},
        {L"Bytes", {Long(4), *text.Get()}},
        {L"Bytes", {Long(4), *object.Get()}},
    };
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "case " << i << ", round " << round);
            EXPECT_EQ(S_OK, Call(dispatch.Get(), cases[i].method, cases[i].arguments));
        }
    }
    // By name as well: the sum of Add named, the other two by position.
    VARIANTARG named[] = {*text.Get(), Long(2), Long(40)};
    DISPID sumId = 2;
    DISPPARAMS params{named, &sumId, 3, 1};
    UINT argError = 0;
    dispatch->Invoke(Id(dispatch.Get(), L"Add"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                     &params, nullptr, nullptr, &argError);

    ASSERT_EQ(VT_BSTR, text->vt);
    EXPECT_EQ(textBefore, text->bstrVal);
    EXPECT_EQ("hello", Bstr::ToText(text->bstrVal));
    std::vector<unsigned char> bytesAfter;
    EXPECT_EQ(S_OK, winsupport::ReadByteArray(bytes.Get(), bytesAfter));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), bytesAfter);
    EXPECT_EQ(referencesBefore, references());
}

TEST_F(ComServer, DispatchReportsExceptionsAndFailuresInExcepInfo)
{
    ComPtr<IHelperProbe> probe = Create();
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, probe.As(dispatch));

    struct Case {
        const wchar_t* method;
        std::vector<VARIANT> arguments;
        HRESULT scode;
        std::string description; // checked when not empty
    };
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"write handshake failed");
    const std::vector<Case> cases = {
        {L"Throw", {Long(static_cast<LONG>(0xC0045A03)), text}, static_cast<HRESULT>(0xC0045A03),
         "write handshake failed"},
        {L"ThrowOther", {}, E_FAIL, ""},
        {L"ThrowUnguarded", {}, E_FAIL, ""},
        // A code with no text of its own: the code itself, not what the
        // code means in the storage facility.
        {L"Fail", {Long(static_cast<LONG>(0x80030012))}, static_cast<HRESULT>(0x80030012),
         "ComServerTest.HelperProbe failed (0x80030012)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Bstr::ToText(const_cast<BSTR>(c.method)));
        EXCEPINFO info{};
        EXPECT_EQ(DISP_E_EXCEPTION, Call(dispatch.Get(), c.method, c.arguments, &info));
        EXPECT_EQ(c.scode, info.scode);
        if (!c.description.empty()) {
            EXPECT_EQ(c.description, Bstr::ToText(info.bstrDescription));
        }
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
    }
    SysFreeString(text.bstrVal);

    // A system code says enough by itself: the client keeps its own text.
    EXCEPINFO info{};
    EXPECT_EQ(DISP_E_EXCEPTION, Call(dispatch.Get(), L"Fail", {Long(E_INVALIDARG)}, &info));
    EXPECT_EQ(E_INVALIDARG, info.scode);
    EXPECT_EQ(0u, SysStringLen(info.bstrDescription));
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);

    // The object still works after an exception went through Invoke.
    Variant sum;
    EXPECT_EQ(S_OK, Call(dispatch.Get(), L"Add", {Long(1), Long(2), ByRef(sum)}));
    EXPECT_EQ(3, sum->lVal);
}

TEST_F(ComServer, TypeInfoIsTheDualInterfaceFromResourceOne)
{
    ComPtr<IHelperProbe> probe = Create();
    UINT count = 0;
    ASSERT_EQ(S_OK, probe->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, probe->GetTypeInfo(0, 0, info.Put()));
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attributes));
    EXPECT_TRUE(IsEqualGUID(IID_IHelperProbe, attributes->guid));
    EXPECT_NE(0, attributes->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attributes);
    EXPECT_EQ(DISP_E_BADINDEX, probe->GetTypeInfo(1, 0, info.Put()));
}

} // namespace
