// Tarnwick.dll as its clients meet it: registered in the prefix, created by
// class id and ProgID, called through the vtable and through IDispatch.
#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PodLinkErrors.h"
#include "Tarnwick.h"
#include "TarnwickTestSupport.h"
#include "UsbInstanceId.h"
#include "lpt/LptTransportFactory.h"
#include "winsupport/Bstr.h"
#include "winsupport/ComPtr.h"
#include "winsupport/Registry.h"

namespace {

using namespace tarnwick_test;
using winsupport::Bstr;
using winsupport::ComPtr;

using Export = HRESULT(STDAPICALLTYPE*)();

Export ExportOf(HMODULE module, const char* name)
{
    return reinterpret_cast<Export>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The code a failed call reports, however IDispatch packs it.
HRESULT ReportedCode(HRESULT hr, const DispatchCaller& caller)
{
    return hr == DISP_E_EXCEPTION ? caller.Exception().scode : hr;
}

class TarnwickServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        object = Create();
        ASSERT_TRUE(object);
    }
    void TearDown() override
    {
        object.Reset();
        ::CoUninitialize();
    }

    static ComPtr<IIceHighWay> Create() { return CreateIceHighWay(); }

    ComPtr<IDispatch> Dispatch()
    {
        ComPtr<IDispatch> dispatch;
        EXPECT_EQ(object->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
        return dispatch;
    }

    HRESULT Open(const char* port)
    {
        Bstr name(port);
        Bstr folder(std::string(""));
        return object->SetIceInterface(name.Get(), folder.Get());
    }

    ComPtr<IIceHighWay> object;
};

// --- Registration, type library, version -----------------------------------

const char* const kClsidKey = "CLSID\\{3F0A6C21-58D4-4E1B-9B72-0C4E17A9D305}";

std::string ReadValue(HKEY root, const std::string& path, const char* name = nullptr)
{
    winsupport::UniqueRegKey key = winsupport::OpenRegKey(root, path);
    if (!key) {
        return "<no key " + path + ">";
    }
    return winsupport::ReadRegString(key.Get(), name).value_or("<no value>");
}

bool KeyExists(HKEY root, const std::string& path)
{
    return static_cast<bool>(winsupport::OpenRegKey(root, path));
}

std::string ServerPath()
{
    return ReadValue(HKEY_CLASSES_ROOT, std::string(kClsidKey) + "\\InprocServer32");
}

void ExpectEveryKey(HKEY classes)
{
    const std::string clsid = kClsidKey;
    EXPECT_EQ(ReadValue(classes, clsid), "IceHighWay Class");
    EXPECT_EQ(ReadValue(classes, clsid + "\\ProgID"), "Tarnwick.IceHighWay.1");
    EXPECT_EQ(ReadValue(classes, clsid + "\\VersionIndependentProgID"), "Tarnwick.IceHighWay");
    EXPECT_TRUE(KeyExists(classes, clsid + "\\Programmable"));
    EXPECT_EQ(ReadValue(classes, clsid + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(ReadValue(classes, clsid + "\\TypeLib"), "{F2A49D60-83E7-4B15-9C3A-D5817E0B46F2}");
    EXPECT_EQ(ReadValue(classes, "Tarnwick.IceHighWay.1"), "IceHighWay Class");
    EXPECT_EQ(ReadValue(classes, "Tarnwick.IceHighWay"), "IceHighWay Class");
    EXPECT_EQ(ReadValue(classes, "Tarnwick.IceHighWay\\CurVer"), "Tarnwick.IceHighWay.1");
    EXPECT_TRUE(KeyExists(classes, "TypeLib\\{F2A49D60-83E7-4B15-9C3A-D5817E0B46F2}\\1.0"));
}

TEST_F(TarnwickServer, RegistrationWroteEveryKey)
{
    ExpectEveryKey(HKEY_CLASSES_ROOT);
    const std::string path = ServerPath();
    ASSERT_GE(path.size(), 12u);
    EXPECT_EQ(::lstrcmpiA(path.substr(path.size() - 12).c_str(), "Tarnwick.dll"), 0) << path;
}

TEST_F(TarnwickServer, UnregisteringRemovesEveryKeyAndRegisteringWritesThemAgain)
{
    const std::string path = ServerPath();
    winsupport::UniqueModule server(::LoadLibraryA(path.c_str()));
    ASSERT_TRUE(server);
    const Export registerServer = ExportOf(server.Get(), "DllRegisterServer");
    const Export unregisterServer = ExportOf(server.Get(), "DllUnregisterServer");
    ASSERT_TRUE(registerServer && unregisterServer);

    // The server writes into a scratch key standing in for HKEY_CLASSES_ROOT,
    // so the prefix's own registration stays for the other tests.
    const char* const scratchPath = "Software\\Zelm Tests\\Tarnwick classes";
    ::RegDeleteTreeA(HKEY_CURRENT_USER, scratchPath);
    winsupport::UniqueRegKey scratch = winsupport::CreateRegKey(HKEY_CURRENT_USER, scratchPath);
    ASSERT_TRUE(scratch);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CLASSES_ROOT, scratch.Get()), ERROR_SUCCESS);

    const HRESULT registered = registerServer();
    const bool keysAfterRegister = KeyExists(HKEY_CLASSES_ROOT, kClsidKey) &&
                                   KeyExists(HKEY_CLASSES_ROOT, "Tarnwick.IceHighWay");
    if (registered == S_OK) {
        ExpectEveryKey(HKEY_CLASSES_ROOT);
    }
    const HRESULT unregistered = unregisterServer();
    const bool keysLeft =
        KeyExists(HKEY_CLASSES_ROOT, kClsidKey) ||
        KeyExists(HKEY_CLASSES_ROOT, "Tarnwick.IceHighWay") ||
        KeyExists(HKEY_CLASSES_ROOT, "Tarnwick.IceHighWay.1") ||
        KeyExists(HKEY_CLASSES_ROOT, "TypeLib\\{F2A49D60-83E7-4B15-9C3A-D5817E0B46F2}");

    ::RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    scratch.Reset();
    ::RegDeleteTreeA(HKEY_CURRENT_USER, scratchPath);

    EXPECT_EQ(registered, S_OK);
    EXPECT_TRUE(keysAfterRegister);
    EXPECT_EQ(unregistered, S_OK);
    EXPECT_FALSE(keysLeft);
    ExpectEveryKey(HKEY_CLASSES_ROOT); // the prefix's registration is untouched
}

TEST_F(TarnwickServer, VersionResourceNamesTheModule)
{
    const std::string path = ServerPath();
    DWORD ignored = 0;
    std::vector<char> block(::GetFileVersionInfoSizeA(path.c_str(), &ignored));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(
        ::GetFileVersionInfoA(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &size));
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(5, 0));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(1, 0));
    char* description = nullptr;
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileDescription",
                                 reinterpret_cast<void**>(&description), &size));
    EXPECT_STREQ(description, "Tarnwick Module");
}

const char* const kMethods[35] = {"OnStartPage",
                                  "OnEndPage",
                                  "ProgramFPGA",
                                  "IsFPGAProgrammed",
                                  "SetFPGAProgrammed",
                                  "WriteCmdSequence",
                                  "WriteRange",
                                  "Write",
                                  "QueueWriteCmd",
                                  "IsEmulator",
                                  "Read",
                                  "SetIceInterface",
                                  "IsLinkOpen",
                                  "TransportIntegrity",
                                  "ReadRange",
                                  "PollIceMessages",
                                  "TestInterruptFlag",
                                  "ClearInterruptFlag",
                                  "ReadIndirect",
                                  "IsIceAlive",
                                  "GetIcePorts",
                                  "USBRegisterNotification",
                                  "USBUnRegisterNotification",
                                  "CloseHighway",
                                  "CloseIceInterface",
                                  "Disable_Cache",
                                  "Enable_Cache",
                                  "GetGuid",
                                  "ReadRangesize",
                                  "WriteRangesize",
                                  "SetCacheParameters",
                                  "SetRamPage",
                                  "GetRamPage",
                                  "RunCommand",
                                  "SetTimeout"};

TEST_F(TarnwickServer, TypeLibraryDescribesTheDualInterfaceInTableOrder)
{
    const std::wstring path = [] {
        const std::string narrow = ServerPath();
        return std::wstring(narrow.begin(), narrow.end());
    }();
    ComPtr<ITypeLib> library;
    ASSERT_EQ(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Put()), S_OK);
    TLIBATTR* libraryAttributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&libraryAttributes), S_OK);
    EXPECT_EQ(libraryAttributes->guid, LIBID_ICECONNECTIONLib);
    library->ReleaseTLibAttr(libraryAttributes);

    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(library->GetTypeInfoOfGuid(__uuidof(IceHighWay), coclass.Put()), S_OK);
    Bstr classHelp;
    coclass->GetDocumentation(MEMBERID_NIL, nullptr, classHelp.Put(), nullptr, nullptr);
    EXPECT_EQ(classHelp.ToString(), "IceHighWay Class");

    ComPtr<ITypeInfo> dispatchView;
    ASSERT_EQ(library->GetTypeInfoOfGuid(__uuidof(IIceHighWay), dispatchView.Put()), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(dispatchView->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(attributes->wTypeFlags & TYPEFLAG_FDUAL);
    dispatchView->ReleaseTypeAttr(attributes);
    Bstr interfaceHelp;
    dispatchView->GetDocumentation(MEMBERID_NIL, nullptr, interfaceHelp.Put(), nullptr, nullptr);
    EXPECT_EQ(interfaceHelp.ToString(), "IIceHighWay Interface");

    HREFTYPE vtableRef = 0;
    ComPtr<ITypeInfo> vtableView;
    ASSERT_EQ(dispatchView->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtableRef), S_OK);
    ASSERT_EQ(dispatchView->GetRefTypeInfo(vtableRef, vtableView.Put()), S_OK);
    ASSERT_EQ(vtableView->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->cFuncs, 35);
    const WORD count = attributes->cFuncs;
    vtableView->ReleaseTypeAttr(attributes);

    ComPtr<IDispatch> dispatch = Dispatch();
    for (UINT n = 0; n < count && n < 35; ++n) {
        FUNCDESC* function = nullptr;
        ASSERT_EQ(vtableView->GetFuncDesc(n, &function), S_OK);
        const MEMBERID id = function->memid;
        vtableView->ReleaseFuncDesc(function);
        Bstr name;
        Bstr help;
        vtableView->GetDocumentation(id, name.Put(), help.Put(), nullptr, nullptr);
        EXPECT_EQ(id, static_cast<MEMBERID>(0x60020000 + n)) << kMethods[n];
        EXPECT_EQ(name.ToString(), kMethods[n]);
        const std::string expectedHelp = n < 2 ? "" : std::string("method ") + kMethods[n];
        EXPECT_EQ(help.ToString(), expectedHelp) << kMethods[n];

        Bstr wide{std::string(kMethods[n])};
        LPOLESTR names[] = {wide.Get()};
        DISPID dispid = DISPID_UNKNOWN;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid), S_OK);
        EXPECT_EQ(dispid, id) << kMethods[n];
    }
}

// --- Creation and unloading -----------------------------------------------

Export ServerCanUnloadNow()
{
    const HMODULE server = ::GetModuleHandleA("Tarnwick.dll");
    return server ? ExportOf(server, "DllCanUnloadNow") : nullptr;
}

TEST_F(TarnwickServer, CreatedByClassIdAndBothProgIdsAndUnloadableOnceReleased)
{
    for (const wchar_t* progId : {L"Tarnwick.IceHighWay", L"Tarnwick.IceHighWay.1"}) {
        CLSID clsid{};
        EXPECT_EQ(::CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_EQ(clsid, __uuidof(IceHighWay));
        ComPtr<IDispatch> byProgId;
        EXPECT_EQ(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     byProgId.PutVoid()),
                  S_OK);
    }

    const Export canUnloadNow = ServerCanUnloadNow();
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    VARIANT ports;
    ::VariantInit(&ports);
    EXPECT_EQ(object->GetIcePorts(&ports), S_OK); // starts the notify thread
    ::VariantClear(&ports);
    object.Reset();
    EXPECT_EQ(canUnloadNow(), S_OK) << "an object or a thread of the server is left";
}

// --- The NIL link ----------------------------------------------------------

TEST_F(TarnwickServer, NilLinkAnswersThroughTheVtable)
{
    ASSERT_EQ(Open("nil"), S_OK);
    EXPECT_EQ(object->IsLinkOpen(), E_FAIL);
    EXPECT_EQ(object->IsIceAlive(), E_FAIL);
    EXPECT_EQ(object->TestInterruptFlag(), E_FAIL);
    EXPECT_EQ(object->IsEmulator(), E_FAIL);
    EXPECT_EQ(object->TransportIntegrity(), S_OK);
    EXPECT_EQ(object->Disable_Cache(), S_OK);
    EXPECT_EQ(object->Enable_Cache(), S_OK);

    VARIANT block;
    SetBytes(&block, {1, 0, 0, 0});
    EXPECT_EQ(object->SetCacheParameters(&block), S_OK);
    EXPECT_EQ(object->ProgramFPGA(&block), E_FAIL);
    EXPECT_EQ(object->RunCommand(&block), E_FAIL);
    EXPECT_EQ(object->WriteCmdSequence(&block), S_OK);
    EXPECT_EQ(object->WriteRange(1, 0, &block), S_OK);
    EXPECT_EQ(object->WriteRangesize(1, 0, 4, &block), S_OK);
    ::VariantClear(&block);
    EXPECT_EQ(object->Write(0, 0x122, 0x39), S_OK);

    unsigned char byte = 0;
    EXPECT_EQ(object->Read(0, 0x122, &byte), S_OK);
    EXPECT_EQ(byte, 0xFF);

    VARIANT range;
    SetArray(&range, VT_UI1, 5);
    EXPECT_EQ(object->ReadRange(1, 0, &range), S_OK);
    Bytes bytes;
    ASSERT_TRUE(ReadBytes(&range, bytes));
    EXPECT_EQ(bytes, Bytes(5, 0xFF));
    ::VariantClear(&range);

    VARIANT addresses;
    SetUShorts(&addresses, {1, 2, 3});
    VARIANT values;
    ::VariantInit(&values);
    EXPECT_EQ(object->ReadIndirect(0, &addresses, &values), S_OK);
    ASSERT_TRUE(ReadBytes(&values, bytes));
    EXPECT_EQ(bytes, Bytes(3, 0xFF));
    ::VariantClear(&addresses);
    ::VariantClear(&values);

    VARIANT guid;
    ::VariantInit(&guid);
    EXPECT_EQ(object->GetGuid(&guid), S_OK);
    ASSERT_TRUE(ReadBytes(&guid, bytes));
    EXPECT_EQ(bytes, Bytes(16, 0));
    ::VariantClear(&guid);

    ULONG page = 0;
    EXPECT_EQ(object->GetRamPage(&page), E_FAIL);
    EXPECT_EQ(page, 255u);
    EXPECT_EQ(object->SetRamPage(1), E_FAIL);
    EXPECT_EQ(object->SetTimeout(100), E_FAIL);

    LONG programmed = 7;
    EXPECT_EQ(object->IsFPGAProgrammed(&programmed), S_OK);
    EXPECT_EQ(programmed, 0);
    EXPECT_EQ(object->PollIceMessages(), S_OK);
    EXPECT_EQ(object->ClearInterruptFlag(), S_OK);
}

TEST_F(TarnwickServer, NilLinkAnswersThroughIDispatchAsAScriptCallsIt)
{
    ComPtr<IDispatch> dispatch = Dispatch();
    DispatchCaller caller(dispatch.Get());
    ASSERT_EQ(caller.Call(L"SetIceInterface", {Text("nil"), Text("")}), S_OK);

    const struct {
        const char* name;
        HRESULT expected;
    } plain[] = {
        {"IsLinkOpen", E_FAIL}, {"IsIceAlive", E_FAIL},       {"TestInterruptFlag", E_FAIL},
        {"IsEmulator", E_FAIL}, {"TransportIntegrity", S_OK}, {"Disable_Cache", S_OK},
        {"Enable_Cache", S_OK}, {"PollIceMessages", S_OK},    {"ClearInterruptFlag", S_OK},
    };
    for (const auto& c : plain) {
        EXPECT_EQ(ReportedCode(caller.Call(Wide(c.name).c_str(), {}), caller), c.expected)
            << c.name;
    }
    EXPECT_EQ(ReportedCode(caller.Call(L"SetRamPage", {Int(1)}), caller), E_FAIL);
    EXPECT_EQ(ReportedCode(caller.Call(L"SetTimeout", {Int(100)}), caller), E_FAIL);
    EXPECT_EQ(caller.Call(L"Write", {Int(0), Int(0x122), Int(-64)}), S_OK)
        << "bytes above 0x7F pass as negative numbers";

    // Out-parameters as a script passes them: by-reference VARIANTs.
    winsupport::Variant byte;
    EXPECT_EQ(caller.Call(L"Read", {Int(0), Int(0x122), ByRef(byte.Get())}), S_OK);
    EXPECT_EQ(byte->vt, VT_UI1);
    EXPECT_EQ(byte->bVal, 0xFF);

    winsupport::Variant programmed;
    EXPECT_EQ(caller.Call(L"IsFPGAProgrammed", {ByRef(programmed.Get())}), S_OK);
    EXPECT_EQ(programmed->vt, VT_I4);
    EXPECT_EQ(programmed->lVal, 0);

    winsupport::Variant range;
    SetScriptArray(range.Get(), {0, 0, 0, 0, 0});
    EXPECT_EQ(caller.Call(L"ReadRange", {Int(1), Int(0), ByRef(range.Get())}), S_OK);
    Bytes bytes;
    ASSERT_TRUE(ReadBytes(range.Get(), bytes));
    EXPECT_EQ(bytes, Bytes(5, 0xFF));

    winsupport::Variant addresses;
    SetScriptArray(addresses.Get(), {1, 0x122, 0xFFFF});
    winsupport::Variant values;
    EXPECT_EQ(caller.Call(L"ReadIndirect", {Int(0), ByRef(addresses.Get()), ByRef(values.Get())}),
              S_OK);
    ASSERT_TRUE(ReadBytes(values.Get(), bytes));
    EXPECT_EQ(bytes, Bytes(3, 0xFF));

    winsupport::Variant sized;
    EXPECT_EQ(caller.Call(L"ReadRangesize", {Int(1), Int(0), Int(7), ByRef(sized.Get())}), S_OK);
    ASSERT_TRUE(ReadBytes(sized.Get(), bytes));
    EXPECT_EQ(bytes, Bytes(7, 0xFF));

    winsupport::Variant guid;
    EXPECT_EQ(caller.Call(L"GetGuid", {ByRef(guid.Get())}), S_OK);
    ASSERT_TRUE(ReadBytes(guid.Get(), bytes));
    EXPECT_EQ(bytes, Bytes(16, 0));

    winsupport::Variant sequence;
    SetScriptArray(sequence.Get(), {0x10, 0x01, 0xFA, 0x05});
    EXPECT_EQ(caller.Call(L"WriteCmdSequence", {ByRef(sequence.Get())}), S_OK);
    EXPECT_EQ(caller.Call(L"WriteRange", {Int(0x30), Int(0), ByRef(sequence.Get())}), S_OK);
    EXPECT_EQ(caller.Call(L"SetCacheParameters", {ByRef(sequence.Get())}), S_OK);
    EXPECT_EQ(ReportedCode(caller.Call(L"RunCommand", {ByRef(sequence.Get())}), caller), E_FAIL);
    EXPECT_EQ(ReportedCode(caller.Call(L"ProgramFPGA", {ByRef(sequence.Get())}), caller), E_FAIL);

    winsupport::Variant page;
    EXPECT_EQ(ReportedCode(caller.Call(L"GetRamPage", {ByRef(page.Get())}), caller), E_FAIL);
}

// --- Port names ------------------------------------------------------------

TEST_F(TarnwickServer, PortNamesChooseTheLink)
{
    const struct {
        const char* port;
        HRESULT expected;
    } cases[] = {
        {"NIL", S_OK},
        {"nil", S_OK},
        {"NILX", S_OK},
        {"COM1", ICE_E_BADPORT},
        {"", ICE_E_BADPORT},
        {"LP", ICE_E_BADPORT},
        {"USB/AB12", ICE_E_BADPORT}, // no pod of either interface GUID is present
        {"usb/ab12", ICE_E_BADPORT},
        {"emu_fenwick", ICE_E_NOTOPEN}, // the engine cannot be started
        {"EMU_RUSKIN|C:\\tools|C:\\work", ICE_E_NOTOPEN},
        {"Emu_gilder", ICE_E_NOTOPEN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Open(c.port), c.expected) << c.port;
        EXPECT_EQ(object->TransportIntegrity(), SUCCEEDED(c.expected) ? S_OK : E_FAIL) << c.port;
        EXPECT_EQ(object->IsLinkOpen(), E_FAIL) << c.port;
        EXPECT_EQ(object->IsEmulator(), E_FAIL) << c.port;
    }

    // A null BSTR is an empty name.
    EXPECT_EQ(object->SetIceInterface(nullptr, nullptr), ICE_E_BADPORT);
    EXPECT_EQ(object->TransportIntegrity(), E_FAIL);
}

TEST_F(TarnwickServer, ParallelPortNamesReachTheirFactoryInAnyCase)
{
    for (const char* port : {"LPT1", "lpt2", "Lpt9"}) {
        std::unique_ptr<CIceTransport> direct;
        const HRESULT factory = CLptTransportFactory().Create(ToUpperAscii(port), "", direct);
        ASSERT_FALSE(direct) << "a pod answered on " << port;
        EXPECT_EQ(Open(port), factory) << port;
        EXPECT_EQ(object->TransportIntegrity(), E_FAIL) << port << ": a transport was left";
    }
}

// --- No transport ----------------------------------------------------------

// Every forwarding method, called with valid arguments; each leaves its out
// VARIANT or value untouched when it fails.
void ExpectNoTransport(IIceHighWay* o)
{
    VARIANT in;
    SetBytes(&in, {0x00, 0x01, 0x22, 0x55});
    const SAFEARRAY* callers = in.parray;
    VARIANT addresses;
    SetUShorts(&addresses, {1});
    VARIANT out = Int(42);

    EXPECT_EQ(o->ProgramFPGA(&in), E_FAIL);
    LONG programmed = 42;
    EXPECT_EQ(o->IsFPGAProgrammed(&programmed), E_FAIL);
    EXPECT_EQ(programmed, 42);
    EXPECT_EQ(o->WriteCmdSequence(&in), E_FAIL);
    EXPECT_EQ(o->WriteRange(0, 0, &in), E_FAIL);
    EXPECT_EQ(o->Write(0, 0, 0), E_FAIL);
    unsigned char byte = 42;
    EXPECT_EQ(o->Read(0, 0, &byte), E_FAIL);
    EXPECT_EQ(byte, 42);
    EXPECT_EQ(o->IsLinkOpen(), E_FAIL);
    EXPECT_EQ(o->TransportIntegrity(), E_FAIL);
    EXPECT_EQ(o->ReadRange(0, 0, &in), E_FAIL);
    EXPECT_EQ(o->PollIceMessages(), E_FAIL);
    EXPECT_EQ(o->TestInterruptFlag(), E_FAIL);
    EXPECT_EQ(o->ClearInterruptFlag(), E_FAIL);
    EXPECT_EQ(o->ReadIndirect(0, &addresses, &out), E_FAIL);
    EXPECT_EQ(o->IsIceAlive(), E_FAIL);
    EXPECT_EQ(o->Disable_Cache(), E_FAIL);
    EXPECT_EQ(o->Enable_Cache(), E_FAIL);
    EXPECT_EQ(o->ReadRangesize(0, 0, 4, &out), E_FAIL);
    EXPECT_EQ(o->WriteRangesize(0, 0, 4, &in), E_FAIL);
    EXPECT_EQ(o->SetCacheParameters(&in), E_FAIL);
    EXPECT_EQ(o->SetRamPage(1), E_FAIL);
    ULONG page = 42;
    EXPECT_EQ(o->GetRamPage(&page), E_FAIL);
    EXPECT_EQ(page, 42u);
    EXPECT_EQ(o->RunCommand(&in), E_FAIL);
    EXPECT_EQ(o->SetTimeout(1), E_FAIL);
    EXPECT_EQ(o->IsEmulator(), E_FAIL);

    EXPECT_EQ(in.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(in.parray, callers);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 42);

    VARIANT guid;
    ::VariantInit(&guid);
    EXPECT_EQ(o->GetGuid(&guid), S_OK);
    Bytes bytes;
    EXPECT_TRUE(ReadBytes(&guid, bytes));
    EXPECT_EQ(bytes, Bytes(16, 0));
    ::VariantClear(&guid);

    VARIANT sequence;
    SetBytes(&sequence, {});
    EXPECT_EQ(o->QueueWriteCmd(&sequence, 0x10, 0x01FA, 5), S_OK);
    EXPECT_TRUE(ReadBytes(&sequence, bytes));
    EXPECT_EQ(bytes, (Bytes{0x10, 0x01, 0xFA, 0x05}));
    ::VariantClear(&sequence);

    ::VariantClear(&in);
    ::VariantClear(&addresses);
}

TEST_F(TarnwickServer, WithoutATransportEveryForwardingMethodFailsAndTouchesNothing)
{
    ExpectNoTransport(object.Get()); // before any open
    ASSERT_EQ(Open("NIL"), S_OK);
    EXPECT_EQ(object->CloseIceInterface(), S_OK);
    ExpectNoTransport(object.Get());
    EXPECT_EQ(object->CloseIceInterface(), S_OK) << "closing twice is harmless";
}

// --- Arrays ----------------------------------------------------------------

TEST_F(TarnwickServer, OutArraysAreNewByteArraysAndInArraysStayTheCallers)
{
    ASSERT_EQ(Open("NIL"), S_OK);

    VARIANT range;
    SetArray(&range, VT_UI1, 7);
    SAFEARRAY* callers = range.parray;
    EXPECT_EQ(object->ReadRange(1, 0, &range), S_OK);
    EXPECT_EQ(range.vt, VT_ARRAY | VT_UI1);
    EXPECT_NE(range.parray, callers);
    EXPECT_EQ(::SafeArrayGetDim(range.parray), 1u);
    Bytes bytes;
    ASSERT_TRUE(ReadBytes(&range, bytes));
    EXPECT_EQ(bytes, Bytes(7, 0xFF));
    LONG upper = 0;
    ::SafeArrayGetUBound(callers, 1, &upper);
    EXPECT_EQ(upper, 6) << "the caller's array was changed";
    EXPECT_EQ(::SafeArrayDestroy(callers), S_OK);
    ::VariantClear(&range);

    VARIANT sized;
    ::VariantInit(&sized);
    EXPECT_EQ(object->ReadRangesize(1, 0, 0, &sized), S_OK);
    ASSERT_TRUE(ReadBytes(&sized, bytes));
    EXPECT_TRUE(bytes.empty());
    ::VariantClear(&sized);
    VARIANT untouched = Int(42);
    EXPECT_EQ(object->ReadRangesize(1, 0, -1, &untouched), E_INVALIDARG);
    EXPECT_EQ(untouched.vt, VT_I4);

    // [in, out]: the method frees the array it replaces (InOutArrays... below).
    VARIANT sequence;
    SetBytes(&sequence, {0x00, 0x01, 0x22, 0x39});
    callers = sequence.parray;
    EXPECT_EQ(object->QueueWriteCmd(&sequence, 0x10, 0x01FA, 5), S_OK);
    EXPECT_NE(sequence.parray, callers);
    ASSERT_TRUE(ReadBytes(&sequence, bytes));
    EXPECT_EQ(bytes, (Bytes{0x00, 0x01, 0x22, 0x39, 0x10, 0x01, 0xFA, 0x05}));
    ::VariantClear(&sequence);

    // A script's array of numbers works as a byte array does.
    VARIANT script;
    SetScriptArray(&script, {0, 1, 0x22, 255});
    EXPECT_EQ(object->QueueWriteCmd(&script, 0x00, 0x0122, static_cast<char>(0xC0)), S_OK);
    ASSERT_TRUE(ReadBytes(&script, bytes));
    EXPECT_EQ(bytes, (Bytes{0, 1, 0x22, 255, 0x00, 0x01, 0x22, 0xC0}));
    ::VariantClear(&script);
}

// An [in, out] array is freed once, by the method that replaces it, whether a
// vtable client passed it (which frees only what it gets back) or a script
// (whose dispatch call then leaves it alone); the heap checker sees a second
// free.
TEST_F(TarnwickServer, InOutArraysAreFreedOnceByTheMethodThatReplacesThem)
{
    ComPtr<IDispatch> dispatch = Dispatch();
    DispatchCaller caller(dispatch.Get());
    for (const bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "dispatch" : "vtable");
        winsupport::Variant sequence;
        FreeCounter& counter = FreeCounter::Instance();
        counter.MakeWatchedArray(sequence.Get(), {0x00, 0x01, 0x22, 0x39});
        ASSERT_TRUE(counter.Registered());
        const HRESULT hr = byName ? caller.Call(L"QueueWriteCmd", {ByRef(sequence.Get()), Int(0x10),
                                                                   Int(0x01FA), Int(5)})
                                  : object->QueueWriteCmd(sequence.Get(), 0x10, 0x01FA, 5);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(counter.MostFrees(), 1) << "the array passed in";
        counter.Stop();
        Bytes bytes;
        ASSERT_TRUE(ReadBytes(sequence.Get(), bytes));
        EXPECT_EQ(bytes, (Bytes{0x00, 0x01, 0x22, 0x39, 0x10, 0x01, 0xFA, 0x05}));
    }
}

// An object whose references the test counts; it sits in the array that a
// script's variable holds before a call replaces it.
class CountedObject final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }

    long references = 1; // the test's own
};

// A VARIANT holding a new array of `count` elements, the first one `object`.
void HoldInArray(VARIANT* v, IUnknown* object, ULONG count)
{
    SetArray(v, VT_UNKNOWN, count);
    LONG first = 0;
    ASSERT_EQ(::SafeArrayPutElement(v->parray, &first, object), S_OK);
}

TEST_F(TarnwickServer, AScriptVariableLetsItsOldArrayGoWhenAnOutArrayReplacesIt)
{
    // A script passes its variable by reference: what it held before must be
    // freed where the new array goes in, or every call of a loop leaks it.
    ASSERT_EQ(Open("NIL"), S_OK);
    DispatchCaller caller(Dispatch().Get());
    const struct {
        const wchar_t* method;
        std::function<std::vector<VARIANT>(VARIANT*)> arguments;
        VARTYPE answer;
        ULONG elements;
    } calls[] = {
        {L"ReadRangesize",
         [](VARIANT* v) {
             return std::vector<VARIANT>{Int(1), Int(0), Int(5), ByRef(v)};
         },
         VT_ARRAY | VT_UI1, 5},
        {L"ReadRange",
         [](VARIANT* v) {
             return std::vector<VARIANT>{Int(1), Int(0), ByRef(v)};
         },
         VT_ARRAY | VT_UI1, 3},
        {L"GetIcePorts", [](VARIANT* v) { return std::vector<VARIANT>{ByRef(v)}; },
         VT_ARRAY | VT_VARIANT, 3},
    };
    for (const auto& call : calls) {
        CountedObject held;
        winsupport::Variant variable;
        HoldInArray(variable.Get(), &held, 3);
        ASSERT_EQ(held.references, 2);
        EXPECT_EQ(caller.Call(call.method, call.arguments(variable.Get())), S_OK);
        EXPECT_EQ(variable->vt, call.answer);
        LONG upper = -1;
        ::SafeArrayGetUBound(variable->parray, 1, &upper);
        EXPECT_EQ(static_cast<ULONG>(upper + 1), call.elements);
        EXPECT_EQ(held.references, 1) << "the old array of the variable was not freed";
    }
}

// Runs a script with cscript and samples the process's working set while it
// runs; its output and the largest working set seen.
struct ScriptRun {
    std::string output;
    SIZE_T peakWorkingSet = 0;
};

ScriptRun RunScript(const std::string& text)
{
    char folder[MAX_PATH];
    char path[MAX_PATH];
    ::GetTempPathA(MAX_PATH, folder);
    ::GetTempFileNameA(folder, "vbs", 0, path);
    const std::string script = std::string(path) + ".vbs";
    ::DeleteFileA(path);
    HANDLE file = ::CreateFileA(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ScriptRun run;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::string command = "cscript.exe //nologo \"" + script + "\"";
    const BOOL started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(writeEnd);
    if (!started) {
        ADD_FAILURE() << "cscript did not start: " << ::GetLastError();
        ::CloseHandle(readEnd);
        return run;
    }
    // The output is read on a thread of its own, so that a full pipe never
    // stops the script while its memory is sampled here.
    std::thread reader([&] {
        char buffer[512];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            run.output.append(buffer, got);
        }
    });
    do {
        PROCESS_MEMORY_COUNTERS counters{};
        if (::K32GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters)) {
            run.peakWorkingSet = std::max(
                {run.peakWorkingSet, counters.WorkingSetSize, counters.PeakWorkingSetSize});
        }
    } while (::WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT);
    reader.join();
    ::CloseHandle(readEnd);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ::DeleteFileA(script.c_str());
    return run;
}

// A script that reads `calls` ranges of 32767 bytes into one variable, then
// holds its memory for a moment so that the sampling sees it.
std::string RangeLoop(int calls)
{
    return "Dim link : Set link = CreateObject(\"Tarnwick.IceHighWay\")\r\n"
           "link.SetIceInterface \"NIL\", \"\"\r\n"
           "Dim data, i\r\n"
           "For i = 1 To " +
           std::to_string(calls) +
           "\r\n"
           "    link.ReadRangesize 1, 0, 32767, data\r\n"
           "Next\r\n"
           "If VarType(data) <> 8209 Then WScript.Quit 1\r\n"
           "Dim started : started = Timer\r\n"
           "Do While Timer - started < 0.3 And Timer >= started : Loop\r\n"
           "link.CloseIceInterface\r\n"
           "Set link = Nothing\r\n"
           "WScript.Echo \"LOOP DONE\"\r\n";
}

TEST_F(TarnwickServer, AScriptLoopOfRangeReadsKeepsItsMemoryFlat)
{
    // 3000 reads of 32767 bytes would hold about 94 MB if each call kept the
    // array before it.
    const ScriptRun few = RunScript(RangeLoop(20));
    const ScriptRun many = RunScript(RangeLoop(3000));
    ASSERT_NE(few.output.find("LOOP DONE"), std::string::npos) << few.output;
    ASSERT_NE(many.output.find("LOOP DONE"), std::string::npos) << many.output;
    ASSERT_GT(few.peakWorkingSet, 0u) << "the working set could not be read";
    std::printf("[ figures  ] cscript peak working set: %zu KB after 20 range reads, %zu KB "
                "after 3000\n",
                few.peakWorkingSet / 1024, many.peakWorkingSet / 1024);
    EXPECT_LT(many.peakWorkingSet, few.peakWorkingSet + 24u * 1024 * 1024);
}

// --- The notify thread and the port list --------------------------------

// The notify threads' windows of this process.
int NotifyWindows()
{
    int count = 0;
    HWND window = nullptr;
    while ((window = ::FindWindowExA(HWND_MESSAGE, window, nullptr,
                                     "ZELM USB Notify Thread Wnd")) != nullptr) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        count += process == ::GetCurrentProcessId() ? 1 : 0;
    }
    return count;
}

const std::vector<std::string> kParallelPorts = {"LPT1", "LPT2", "LPT3"};

TEST_F(TarnwickServer, PortListWithoutUsbPodsHoldsTheThreeParallelPorts)
{
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Ports(object.Get(), hr), kParallelPorts);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Ports(object.Get(), hr), kParallelPorts) << "listed twice";
}

TEST_F(TarnwickServer, OneNotifyThreadRunsUntilCloseHighwayAndTheNextListingStartsAnother)
{
    HRESULT hr = E_FAIL;
    EXPECT_EQ(NotifyWindows(), 0);
    Ports(object.Get(), hr);
    ComPtr<IIceHighWay> second = Create();
    Ports(second.Get(), hr);
    EXPECT_EQ(Open("NIL"), S_OK);
    EXPECT_EQ(NotifyWindows(), 1);

    EXPECT_EQ(object->CloseHighway(), S_OK);
    EXPECT_EQ(NotifyWindows(), 0);
    EXPECT_EQ(object->TransportIntegrity(), E_FAIL) << "CloseHighway deletes the transport";

    EXPECT_EQ(Ports(second.Get(), hr), kParallelPorts);
    EXPECT_EQ(NotifyWindows(), 1);
}

TEST_F(TarnwickServer, ReleasingOneOfTwoObjectsLeavesTheOtherListing)
{
    ComPtr<IIceHighWay> second = Create();
    HRESULT hr = E_FAIL;
    Ports(object.Get(), hr);
    Ports(second.Get(), hr);
    object.Reset();
    EXPECT_EQ(NotifyWindows(), 1);
    EXPECT_EQ(Ports(second.Get(), hr), kParallelPorts);
    EXPECT_EQ(hr, S_OK);

    // The final release returns (a hang ends at the test's time-out) with
    // the notify thread gone.
    second.Reset();
    EXPECT_EQ(NotifyWindows(), 0);
}

// --- Notifications and the script-page methods -----------------------------

TEST_F(TarnwickServer, ClientWindowRegistersForPodNoticesUnderOneRemovableHandle)
{
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ::DefWindowProcA;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TarnwickTestClient";
    ::RegisterClassA(&windowClass);
    winsupport::UniqueWindow window(::CreateWindowExA(0, "TarnwickTestClient", "client", 0, 0, 0, 0,
                                                      0, HWND_MESSAGE, nullptr,
                                                      windowClass.hInstance, nullptr));
    ASSERT_TRUE(window);
    const LONG handle = static_cast<LONG>(reinterpret_cast<LONG_PTR>(window.Get()));

    ULONG first = 0;
    ULONG second = 0;
    EXPECT_EQ(object->USBRegisterNotification(handle, &first), S_OK);
    EXPECT_EQ(object->USBRegisterNotification(handle, &second), S_OK);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);

    EXPECT_EQ(object->USBUnRegisterNotification(static_cast<LONG>(first)), S_OK);
    EXPECT_EQ(object->USBUnRegisterNotification(static_cast<LONG>(first)), S_OK);
    EXPECT_EQ(object->USBUnRegisterNotification(0x7FFF1234), S_OK);
    EXPECT_EQ(object->USBUnRegisterNotification(static_cast<LONG>(second)), S_OK);
}

TEST_F(TarnwickServer, ScriptPageMethodsNeedAScriptingContext)
{
    EXPECT_EQ(object->OnStartPage(nullptr), E_POINTER);
    EXPECT_EQ(object->OnStartPage(object.Get()), E_NOINTERFACE);
    EXPECT_EQ(object->OnEndPage(), S_OK);
}

} // namespace
