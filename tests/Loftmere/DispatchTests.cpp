// The programming interfaces through IDispatch, as automation clients reach
// them: objects built on the COM server helpers serve dispatch from this
// executable's copy of LOFTMERELib (resource 1), so these checks hold for the
// type library itself and for the dispatch path the servers use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <comserver/ComObject.h>
#include <comserver/Dispatch.h>
#include <winsupport/ComPtr.h>
#include <winsupport/Variant.h>

#include "LoftmereMocks.h"
#include "VariantTestData.h"

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using winsupport::ComPtr;
using winsupport::Variant;

namespace {

// The mocked methods are layered over ComObject, so a call lands in the same gmock method whether
// it comes through the vtable or through Invoke. That lets the tests below set one expectation and
// compare the two routes.
class DispatchPort : public ProgrammerPortMethods<
                         comserver::ComObject<DispatchPort, comserver::Dual<IProgrammerPort>>> {};
class DispatchDevice : public ProgramDeviceMethods<
                           comserver::ComObject<DispatchDevice, comserver::Dual<IProgramDevice>>> {
};
class DispatchDeviceops
    : public DeviceopsMethods<
          comserver::ComObject<DispatchDeviceops, comserver::Dual<IDeviceops>>> {};

// Makes a server object; the returned pointer holds the only reference.
template <typename Object, typename Interface> ComPtr<Interface> Make(NiceMock<Object>*& object)
{
    // The raw pointer goes back to the caller for setting expectations and owns nothing. It must
    // not be used once the returned ComPtr has let go of the object.
    object = new NiceMock<Object>();
    ComPtr<Interface> result;
    EXPECT_EQ(S_OK, object->QueryInterface(__uuidof(Interface), result.PutVoid()));
    return result;
}

// Copies each BSTR into a wstring, so that lists compare by text and not by pointer. The order of
// the array is kept, so the same names in another order count as different.
std::vector<std::wstring> NamesOf(const VARIANT* list)
{
    std::vector<std::wstring> names;
    for (BSTR name : ElementsOf<BSTR>(list, VT_BSTR)) {
        names.push_back(Text(name));
    }
    return names;
}

class Dispatch : public ::testing::Test {
protected:
    // CoInitializeEx answers S_FALSE when the thread already has COM, so this also fails if
    // something earlier left it initialised.
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    // The ComPtr and Variant locals of a test body are gone by now, so nothing is released after
    // COM has shut down.
    void TearDown() override { CoUninitialize(); }

    // Starting from DISPID_UNKNOWN means that a failed lookup does not hand an uninitialised
    // number on to Invoke.
    static DISPID Id(IDispatch* dispatch, const wchar_t* name)
    {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
        return id;
    }

    // Invokes a method with the arguments in call order.
    static HRESULT Call(IDispatch* dispatch, DISPID id, std::vector<VARIANTARG> arguments,
                        EXCEPINFO& exception, VARIANT* result = nullptr)
    {
        // DISPPARAMS wants the last argument first: {block, result} is passed as {result, block}.
        // The copies are bitwise, so the caller still owns every string and array in them and
        // frees it once.
        std::vector<VARIANTARG> reversed(arguments.rbegin(), arguments.rend());
        DISPPARAMS parameters{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        UINT argumentError = 0;
        return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters,
                                result, &exception, &argumentError);
    }

    // The argument only points at the caller's Variant, which must outlive the call. It owns
    // nothing and needs no VariantClear.
    static VARIANTARG ByRef(Variant& variable)
    {
        VARIANTARG v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_VARIANT;
        v.pvarVal = variable.Get();
        return v;
    }

    // After a failed Invoke the strings belong to the caller. SysFreeString accepts null, and the
    // reset keeps a second Clear from freeing them twice.
    static void Clear(EXCEPINFO& exception)
    {
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        exception = EXCEPINFO{};
    }
};

TEST_F(Dispatch, GetPortsByIdByNameAndThroughTheVtableGiveTheSamePorts)
{
    NiceMock<DispatchPort>* object = nullptr;
    ComPtr<IProgrammerPort> port = Make<DispatchPort, IProgrammerPort>(object);
    ON_CALL(*object, GetPorts(_)).WillByDefault([](VARIANT* list) {
        PutNames(list, {L"LPT1", L"USB/7"});
        return S_OK;
    });

    // Pins the number itself, since a client that stored the id when it was built never asks for
    // the name again.
    EXPECT_EQ(0x60020002, Id(port.Get(), L"GetPorts"));

    Variant vtable;
    ASSERT_EQ(S_OK, port->GetPorts(vtable.Get()));
    // The first pass calls by the fixed number and the second by the looked-up id; each starts
    // with a new Variant, so no result carries over.
    for (DISPID id : {DISPID(0x60020002), Id(port.Get(), L"GetPorts")}) {
        Variant list;
        EXCEPINFO exception{};
        ASSERT_EQ(S_OK, Call(port.Get(), id, {ByRef(list)}, exception));
        EXPECT_EQ(VT_ARRAY | VT_BSTR, list->vt);
        EXPECT_EQ(NamesOf(vtable.Get()), NamesOf(list.Get()));
        EXPECT_EQ((std::vector<std::wstring>{L"LPT1", L"USB/7"}), NamesOf(list.Get()));
    }
}

TEST_F(Dispatch, AFailingMethodComesBackAsAnExceptionWithItsCode)
{
    NiceMock<DispatchPort>* object = nullptr;
    ComPtr<IProgrammerPort> port = Make<DispatchPort, IProgrammerPort>(object);
    EXPECT_CALL(*object, OpenPort(BstrIs(L"NIL9")))
        .WillOnce(Return(static_cast<HRESULT>(0x80030012)));

    VARIANTARG name;
    VariantInit(&name);
    // VariantClear at the end frees this string; Call works on a bitwise copy and leaves it alone.
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(L"NIL9");
    EXCEPINFO exception{};
    // Invoke itself answers DISP_E_EXCEPTION, and the method's own code has to be read from scode.
    EXPECT_EQ(DISP_E_EXCEPTION, Call(port.Get(), Id(port.Get(), L"OpenPort"), {name}, exception));
    EXPECT_EQ(static_cast<HRESULT>(0x80030012), exception.scode);
    Clear(exception);
    VariantClear(&name);
}

TEST_F(Dispatch, APositiveSuccessCodeIsNotVisibleToADispatchClient)
{
    NiceMock<DispatchDevice>* object = nullptr;
    ComPtr<IProgramDevice> device = Make<DispatchDevice, IProgramDevice>(object);
    ON_CALL(*object, Verify()).WillByDefault(Return(3));

    // 3 has a clear sign bit and so counts as success; a vtable caller receives it unchanged,
    // while the Invoke below yields plain S_OK and leaves the result empty.
    EXPECT_EQ(3, device->Verify());
    Variant result;
    EXCEPINFO exception{};
    EXPECT_EQ(S_OK, Call(device.Get(), 0x6002000F, {}, exception, result.Get()));
    EXPECT_EQ(VT_EMPTY, result->vt);
}

// The two array inputs marked [in]: a by-value array reaches the method.
TEST_F(Dispatch, ArrayInputsArriveByValue)
{
    NiceMock<DispatchPort>* portObject = nullptr;
    ComPtr<IProgrammerPort> port = Make<DispatchPort, IProgrammerPort>(portObject);
    NiceMock<DispatchDeviceops>* opsObject = nullptr;
    ComPtr<IDeviceops> deviceops = Make<DispatchDeviceops, IDeviceops>(opsObject);

    // The contents are checked inside the mock, because the array is only of interest as the
    // method receives it.
    EXPECT_CALL(*portObject, USBUnRegisterNotification(_)).WillOnce([](VARIANT* handles) {
        EXPECT_EQ((std::vector<long>{4, 5}), ElementsOf<long>(handles, VT_I4));
        return S_OK;
    });
    EXPECT_CALL(*opsObject, ProtectBlocks(_, _)).WillOnce([](VARIANT* block, LONG*) {
        EXPECT_EQ((std::vector<unsigned char>{0xFF, 0x0F}), BytesOf(block));
        return S_OK;
    });

    Variant handles;
    PutArray(handles.Get(), VT_I4, std::vector<long>{4, 5});
    Variant block;
    PutBytes(block.Get(), {0xFF, 0x0F});
    Variant result;
    EXCEPINFO exception{};
    // Dereferencing passes the VARIANT itself, with VT_ARRAY and no VT_BYREF. The local Variant
    // keeps ownership of the array.
    EXPECT_EQ(S_OK, Call(port.Get(), Id(port.Get(), L"USBUnRegisterNotification"), {*handles.Get()},
                         exception));
    EXPECT_EQ(S_OK, Call(deviceops.Get(), Id(deviceops.Get(), L"ProtectBlocks"),
                         {*block.Get(), ByRef(result)}, exception));
}

} // namespace
