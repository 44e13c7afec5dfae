// Loftmere.dll as its clients meet it: registration, class objects and
// unloading, the free-threaded marshaler, dispatch ids, and the wiring of the
// port, Programmer, ProgramDevice and Deviceops objects on the simulated
// parallel-port pod (no chip needed here), with their edges and out-pointers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>

#include <winsupport/Registry.h>
#include <winsupport/ScopeExit.h>
#include <winsupport/UniqueHandle.h>
#include <winsupport/Variant.h>
#include <winsupport/VariantArrays.h>

#include "IntelHexImage.h"
#include "OperationLock.h"
#include "LoftmereMocks.h"
#include "EveryMethod.h"
#include "LoftmereTestSupport.h"
#include "ServerPaths.h"
#include "ZelmException.h"
#include "ZelmExceptionPassing.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"
#include "SupervisoryKeys.h"

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using winsupport::Variant;

namespace {

using namespace loftmere_test;

// Two groups of tests look at the server from outside. The registration tests compare the
// registry, entry by entry, with a list generated from the class table. The tests on the
// LoftmereServer fixture create the objects, call them through their interfaces and compare codes,
// texts, out-parameters and reference counts. Their COM pointers are locals, because the fixture
// ends COM in TearDown and they have to be released before that. Where the pod link has to fail or
// be watched, a strict mock replaces it, given to SetCom or handed out by a class factory.
constexpr HRESULT kNoAlgorithm = static_cast<HRESULT>(0x8003001F);
// ProgramDevice gives this for its power calls while it has no programmer; its chip operations
// give kNoAlgorithm in the same state. The tests compare exact codes to keep the two cases apart.
constexpr HRESULT kNoProgrammer = static_cast<HRESULT>(0x80030020);
// Answer of SetPort and SetProgrammer when the port has no open link to lend. The hexadecimal
// literal is unsigned with its top bit set; the cast turns it into the negative value that FAILED
// recognises.
constexpr HRESULT kNoTransport = static_cast<HRESULT>(0x80010006);

using Export = HRESULT(STDAPICALLTYPE*)();
// GetProcAddress gives null for a name the module does not export, and the casts pass that null
// on, so the registration test checks both pointers before its first call. The step through void*
// avoids a direct cast between unlike function pointer types, which some compilers warn about.
Export ExportOf(HMODULE module, const char* name)
{
    return reinterpret_cast<Export>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// --- Registration ------------------------------------------------------------

struct ClassKeys {
    // Source of the ProgIDs and the description: "Deviceops" gives Loftmere.Deviceops,
    // Loftmere.Deviceops.1 and "Deviceops Class".
    const char* name;
    const char* clsid;
    // Compared as text with the ThreadingModel value under InprocServer32, so case and spelling
    // count.
    const char* threadingModel;
};
// Both registration tests build their expectations from this table. A class added to the server
// needs a row here: the scratch-key test compares everything that was written and fails on keys it
// does not expect, while the prefix test looks up just the keys named here.
const ClassKeys kClasses[] = {
    {"Programmer", "{A4C70E5B-91D2-4F63-8E1A-72B3D9065C48}", "Both"},
    {"ProgramDevice", "{5B29D4E7-03A6-4781-9C5F-E86A1B3D0F27}", "Both"},
    {"ProgrammerPort", "{7E4B1D96-2C08-4A3F-85E1-D0A96F37B2C5}", "Both"},
    {"Deviceops", "{2A8F05C3-E7B1-4D96-B24A-6C13E9F0875B}", "Both"},
};
// Expected in the TypeLib key of each class and of each interface, and as the name of the
// library's own key, which has to be gone after unregistering.
const char kLibid[] = "{8D07C2B5-A6F1-4E93-B84D-3E9A15C70F68}";
// The proxy/stub that carries the four interfaces to another process, and the
// interfaces it serves.
const char kProxyStub[] = "{7C20DAEE-00C2-47FB-976D-E1783EF933B3}";
// Checked one by one through DefaultValue and HasKey, because Contents leaves the Interface branch
// out of the exact comparison.
const char* const kInterfaces[] = {
    "{0E85B3F1-6A47-4C2D-B918-3F6D2A70E51C}", "{C13F7A08-4E95-4D62-A07B-29E8F5C16D4A}",
    "{91D6E2A4-B35F-4C07-9E68-1A4C7B0F53D2}", "{E6027B9D-1F4C-4A58-A3E0-B79D2C64F18E}"};

// Every key below `key` as "path" and every value as "path: name = data".
void Describe(HKEY key, const std::string& path, std::vector<std::string>& out)
{
    // The key is listed by itself, before its values. An empty key therefore still shows up in a
    // comparison.
    out.push_back(path);
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both lengths are in-out arguments: the call replaces them with the sizes found. They are
        // set to the full buffer size again for each index, or a short name would leave too little
        // room for the next one.
        DWORD nameLength = sizeof name;
        BYTE data[1024];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        // The end of the list and a failure both stop the loop. A name over 255 characters or data
        // over 1024 bytes counts as a failure, so the keys described here have to stay within
        // these sizes.
        if (::RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) !=
            ERROR_SUCCESS) {
            break;
        }
        // A value of another type is listed as "?" and so differs from the expected text, instead
        // of having its bytes read as a string.
        const std::string text = type == REG_SZ ? reinterpret_cast<const char*>(data) : "?";
        // The default value has an empty name and is written as "@": a ProgID's class key gives
        // "\Loftmere.Deviceops\CLSID: @ = {...}".
        out.push_back(path + ": " + (nameLength ? name : "@") + " = " + text);
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameLength = sizeof name;
        if (::RegEnumKeyExA(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        // Held open while its own subtree is described and closed at the end of each turn, so the
        // number of open handles grows with the depth of the tree, not with its width.
        const winsupport::UniqueRegKey child = winsupport::OpenRegKey(key, name);
        // The path grows by one backslash and name per level. With "" for the start key, its child
        // CLSID becomes "\CLSID", the form ExpectedKeys uses.
        Describe(child.Get(), path + "\\" + name, out);
    }
}

// Generates the entries that Describe should produce. Each class gives 22: four for each of its
// two ProgIDs, two for CurVer and twelve below CLSID. Four classes make 88; with the five
// proxy/stub entries and the two fixed ones the list has 95.
std::vector<std::string> ExpectedKeys(const std::string& serverPath)
{
    // The empty string is the start key itself as Describe lists it. These two entries are also
    // what has to be left after unregistering.
    std::vector<std::string> keys{"", "\\CLSID"};
    for (const ClassKeys& c : kClasses) {
        const std::string progId = std::string("Loftmere.") + c.name;
        const std::string description = std::string(c.name) + " Class";
        const std::string clsidKey = std::string("\\CLSID\\") + c.clsid;
        // The versioned and the version-independent id get the same four entries, so either leads
        // a client to the class id.
        for (const std::string& id : {progId, progId + ".1"}) {
            keys.push_back("\\" + id);
            keys.push_back("\\" + id + ": @ = " + description);
            keys.push_back("\\" + id + "\\CLSID");
            keys.push_back("\\" + id + "\\CLSID: @ = " + c.clsid);
        }
        // CurVer stands below the version-independent id alone and points to the versioned one,
        // for example from Loftmere.Programmer to Loftmere.Programmer.1.
        keys.push_back("\\" + progId + "\\CurVer");
        keys.push_back("\\" + progId + "\\CurVer: @ = " + progId + ".1");
        keys.push_back(clsidKey);
        keys.push_back(clsidKey + ": @ = " + description);
        keys.push_back(clsidKey + "\\ProgID");
        keys.push_back(clsidKey + "\\ProgID: @ = " + progId + ".1");
        keys.push_back(clsidKey + "\\VersionIndependentProgID");
        keys.push_back(clsidKey + "\\VersionIndependentProgID: @ = " + progId);
        // Expected without a value entry: if the server wrote a default value here, the comparison
        // would fail.
        keys.push_back(clsidKey + "\\Programmable");
        keys.push_back(clsidKey + "\\InprocServer32");
        keys.push_back(clsidKey + "\\InprocServer32: @ = " + serverPath);
        keys.push_back(clsidKey + "\\InprocServer32: ThreadingModel = " + c.threadingModel);
        keys.push_back(clsidKey + "\\TypeLib");
        keys.push_back(clsidKey + "\\TypeLib: @ = " + kLibid);
    }
    // The proxy/stub class names the same DLL as its server but has no ProgID and no TypeLib key,
    // so it is not a row of the class table.
    const std::string proxyStubKey = std::string("\\CLSID\\") + kProxyStub;
    keys.push_back(proxyStubKey);
    keys.push_back(proxyStubKey + ": @ = PSFactoryBuffer");
    keys.push_back(proxyStubKey + "\\InprocServer32");
    keys.push_back(proxyStubKey + "\\InprocServer32: @ = " + serverPath);
    keys.push_back(proxyStubKey + "\\InprocServer32: ThreadingModel = Both");
    // Contents sorts by the same string order. The two vectors can then be compared element by
    // element, whatever order the registry lists its keys in.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Registers and unregisters a copy of the server into a scratch key standing
// in for HKEY_CLASSES_ROOT, so the prefix's own registration stays.
class ScratchClassesRoot {
public:
    // Removes what an interrupted run may have left, then points HKEY_CLASSES_ROOT to the new key.
    // The override holds for the whole process, so the server's registration code in the DLL
    // writes here without knowing it; code that needs the real root has to wait until this object
    // is gone.
    ScratchClassesRoot()
    {
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kPath);
        key_ = winsupport::CreateRegKey(HKEY_CURRENT_USER, kPath);
        EXPECT_EQ(ERROR_SUCCESS, ::RegOverridePredefKey(HKEY_CLASSES_ROOT, key_.Get()));
    }
    // Goes back in reverse: the real root first, then the handle, then the tree. A deleted key
    // lives on until the last handle to it is closed, so the handle is given up before the delete.
    ~ScratchClassesRoot()
    {
        ::RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        key_.Reset();
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kPath);
    }

    // The scratch key's contents, without the type library's own keys.
    std::vector<std::string> Contents() const
    {
        std::vector<std::string> all;
        Describe(key_.Get(), "", all);
        std::vector<std::string> kept;
        // Compares the beginning of an entry without regard to case. "\TypeLib" drops that key
        // with everything below it, while "\CLSID\{...}\TypeLib" is kept, since it begins with
        // "\CLSID".
        const auto startsWith = [](const std::string& entry, const char* key) {
            return ::_strnicmp(entry.c_str(), key, std::strlen(key)) == 0;
        };
        for (const std::string& entry : all) {
            if (!startsWith(entry, "\\TypeLib") && !startsWith(entry, "\\Interface")) {
                kept.push_back(entry);
            }
        }
        std::sort(kept.begin(), kept.end());
        return kept;
    }
    // The path is relative to the scratch key and has no leading backslash, unlike the entries of
    // Contents.
    bool HasKey(const std::string& path) const
    {
        return static_cast<bool>(winsupport::OpenRegKey(key_.Get(), path));
    }
    // Returns a marker instead of failing, so a mismatch shows whether the key is absent, "(no
    // key)", or there but without a default value, "(none)".
    std::string DefaultValue(const std::string& path) const
    {
        const winsupport::UniqueRegKey key = winsupport::OpenRegKey(key_.Get(), path);
        return key ? winsupport::ReadRegString(key.Get(), "").value_or("(none)") : "(no key)";
    }

private:
    // Below HKEY_CURRENT_USER, which can be written without administrator rights.
    static constexpr char kPath[] = "Software\\Zelm Tests\\Loftmere classes";
    winsupport::UniqueRegKey key_;
};

// A copy of Loftmere.dll in a folder whose name holds a quote and braces.
class OddlyPlacedServer {
public:
    // Creates the folder and copies the DLL into it. A failed copy is recorded by EXPECT_TRUE, and
    // the test then stops at its check of LoadLibraryA.
    OddlyPlacedServer()
    {
        char temp[MAX_PATH];
        ::GetTempPathA(sizeof temp, temp);
        // GetTempPathA ends its result with a backslash, so the folder name follows directly.
        folder_ = std::string(temp) + "it's {odd} = s 'x'";
        std::filesystem::create_directories(folder_);
        path_ = folder_ + "\\Loftmere.dll";
        const std::wstring source = LoftmereDllPath();
        // Widening the path one char at a time is right for plain ASCII, which the path has to be.
        // FALSE lets the copy replace a file left by an earlier run.
        EXPECT_TRUE(::CopyFileW(source.c_str(), std::wstring(path_.begin(), path_.end()).c_str(),
                                FALSE));
    }
    // The error_code overload reports failure without throwing, as a destructor needs. Windows
    // does not delete the file of a loaded DLL, so the module has to be unloaded first.
    ~OddlyPlacedServer()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

// The order of the locals matters at the end: the scratch root is restored first, then the module
// is freed, and last the folder with the DLL is deleted.
TEST(LoftmereRegistration, WritesExactlyTheClassKeysAndRemovesThemAgain)
{
    // Registered from a folder whose name looks like script text: the path
    // goes in as a value and changes nothing else.
    OddlyPlacedServer server;
    winsupport::UniqueModule module(::LoadLibraryA(server.Path().c_str()));
    ASSERT_TRUE(module);
    const Export registerServer = ExportOf(module.Get(), "DllRegisterServer");
    const Export unregisterServer = ExportOf(module.Get(), "DllUnregisterServer");
    ASSERT_TRUE(registerServer && unregisterServer);

    // Made after the DLL is loaded but before registerServer runs. From here on, what the exports
    // write to HKEY_CLASSES_ROOT goes into the scratch key.
    ScratchClassesRoot classes;
    ASSERT_EQ(S_OK, registerServer());
    EXPECT_EQ(ExpectedKeys(server.Path()), classes.Contents());
    // The type library's keys are left out of Contents, so its version key is checked by itself.
    EXPECT_TRUE(classes.HasKey(std::string("TypeLib\\") + kLibid + "\\1.0"));
    // The interfaces are the type library's, marshaled by the proxy/stub,
    // which is registered after the library and so wins.
    for (const char* iid : kInterfaces) {
        const std::string key = std::string("Interface\\") + iid;
        EXPECT_EQ(kProxyStub, classes.DefaultValue(key + "\\ProxyStubClsid32")) << key;
        EXPECT_EQ(kLibid, classes.DefaultValue(key + "\\TypeLib")) << key;
    }

    ASSERT_EQ(S_OK, unregisterServer());
    // The CLSID key stays although its subkeys go: in a real root it is shared by the classes of
    // other servers.
    EXPECT_EQ((std::vector<std::string>{"", "\\CLSID"}), classes.Contents());
    EXPECT_FALSE(classes.HasKey(std::string("TypeLib\\") + kLibid));
    for (const char* iid : kInterfaces) {
        EXPECT_FALSE(classes.HasKey(std::string("Interface\\") + iid)) << iid;
    }
}

// The real root also holds the keys of other servers, so it cannot be described as a whole. The
// test opens just the keys that belong to this server and compares what lies below them.
TEST(LoftmereRegistration, RegsvrWroteTheClassKeysOfThePrefix)
{
    // The build's prefix is registered by "wine regsvr32 Loftmere.dll" before
    // the tests: HKEY_CLASSES_ROOT holds exactly the keys of the class table.
    const std::wstring wide = LoftmereDllPath();
    const std::string path(wide.begin(), wide.end());
    std::vector<std::string> expected = ExpectedKeys(path);
    // Neither the root nor CLSID itself is described below, so their two entries are taken out of
    // the expectation.
    std::erase_if(expected,
                  [](const std::string& entry) { return entry == "" || entry == "\\CLSID"; });
    std::vector<std::string> registered;
    // Starts with the proxy/stub; the loop adds two ProgIDs and a class id per class, which makes
    // 13 keys to open.
    std::vector<std::string> keys{std::string("CLSID\\") + kProxyStub};
    for (const ClassKeys& c : kClasses) {
        const std::string progId = std::string("Loftmere.") + c.name;
        keys.insert(keys.end(), {progId, progId + ".1", std::string("CLSID\\") + c.clsid});
    }
    for (const std::string& key : keys) {
        const winsupport::UniqueRegKey opened = winsupport::OpenRegKey(HKEY_CLASSES_ROOT, key);
        ASSERT_TRUE(opened) << key;
        // The backslash in front gives the entries the form of ExpectedKeys, although OpenRegKey
        // takes the path without it.
        Describe(opened.Get(), "\\" + key, registered);
    }
    std::sort(registered.begin(), registered.end());
    for (std::string& entry : registered) {
        // regsvr32 may give the path in another letter case.
        if (entry.find("InprocServer32: @ = ") != std::string::npos &&
            ::_stricmp(entry.substr(entry.find(" = ") + 3).c_str(), path.c_str()) == 0) {
            // An entry is rewritten when its path equals the expected one apart from letter case;
            // any other path stays and fails the comparison. Doing this after the sort leaves the
            // order intact, because the text before the path already tells the entry from its
            // neighbours.
            entry = entry.substr(0, entry.find(" = ") + 3) + path;
        }
    }
    EXPECT_EQ(expected, registered);
}

// --- Objects of the registered server ----------------------------------------

class LoftmereServer : public simtest::SimulatedPodTest {
protected:
    // Makes the test thread a single-threaded apartment, which the proxy test relies on: a link
    // created in the multithreaded apartment is foreign here. S_OK also requires that COM was not
    // yet initialised on this thread, since that would answer S_FALSE.
    void SetUp() override { ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    void TearDown() override { ::CoUninitialize(); }

    // Asks the module itself whether objects of it are left: S_FALSE while there are, S_OK when it
    // may go. A module that is not loaded has none and counts as S_OK. GetModuleHandleW adds no
    // reference, so asking does not keep the module loaded.
    static HRESULT CanUnloadNow(const wchar_t* module)
    {
        const HMODULE loaded = ::GetModuleHandleW(module);
        return loaded ? ExportOf(loaded, "DllCanUnloadNow")() : S_OK;
    }

    // Given to SetDirectory or Connect before a port is opened. Without it the pod's bitstream is
    // not found and OpenPort fails.
    const std::string folder = simtest::ProgramFolder();
};

// A pod link served in another apartment (or process) reaches the objects as
// a proxy, which cannot be told whose thread runs an operation: wiring to it
// fails and says why, where it used to succeed with a link that nobody told.
// The same link reached directly is told.
TEST_F(LoftmereServer, APodLinkBehindAProxyCannotBeToldAndWiringToItFails)
{
    // The link lives in the process's multithreaded apartment; marshaled as
    // for another process, it reaches this apartment as a proxy.
    IUnknown* direct = nullptr;
    // Carries the marshaled reference from the server thread to this one. TRUE lets the stream
    // free its memory with its last release.
    winsupport::ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, ::CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()));
    const winsupport::UniqueKernelHandle done(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Set by the server thread whether or not the link could be created, so a failure shows up at
    // once in the check of `direct` instead of after the 60 second wait.
    const winsupport::UniqueKernelHandle marshaled(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::thread server([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // `direct` is written before the event is set and read here after the wait, so the event
        // orders the two threads' accesses.
        if (SUCCEEDED(::CoCreateInstance(CLSID_IceHighWay, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IUnknown, reinterpret_cast<void**>(&direct)))) {
            ::CoMarshalInterface(stream.Get(), IID_IUnknown, direct, MSHCTX_LOCAL, nullptr,
                                 MSHLFLAGS_NORMAL);
        }
        ::SetEvent(marshaled.Get());
        ::WaitForSingleObject(done.Get(), 60000);
        // Released on the thread that created it, before that thread leaves COM.
        if (direct) {
            direct->Release();
        }
        ::CoUninitialize();
    });
    // Runs also when an ASSERT returns early; without the join, destroying a running std::thread
    // would end the process. The proxy and the Deviceops object are declared later and so are
    // released earlier, while the server thread still keeps its apartment.
    const auto serverEnds = winsupport::ScopeExit([&] {
        ::SetEvent(done.Get());
        server.join();
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(marshaled.Get(), 60000));
    ASSERT_NE(nullptr, direct);
    // Marshaling left the stream position behind the data, and CoUnmarshalInterface reads from the
    // current position.
    const LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    ComPtr<IUnknown> proxy;
    ASSERT_EQ(S_OK, ::CoUnmarshalInterface(stream.Get(), IID_IUnknown, proxy.PutVoid()));
    ASSERT_NE(direct, proxy.Get()) << "a proxy, not the object";

    std::shared_ptr<OperationLock> lock;
    // Asked directly first, then through SetCom below: the same code has to come out of both, with
    // the lock left empty for the proxy.
    EXPECT_EQ(E_NOINTERFACE, LinkOperationLock(proxy.Get(), lock));
    EXPECT_EQ(nullptr, lock);
    EXPECT_EQ(S_OK, LinkOperationLock(direct, lock));
    EXPECT_NE(nullptr, lock) << "the link reached directly is told";

    ComPtr<IDeviceops> deviceops = Create<IDeviceops>(CLSID_Deviceops);
    EXPECT_EQ(E_NOINTERFACE, deviceops->SetCom(nullptr, nullptr, proxy.Get()));
    Bstr reason;
    ASSERT_EQ(S_OK, deviceops->GetLastError(reason.Put()));
    EXPECT_EQ(LinkNotToldText, reason.ToString());
    // The object that refused the proxy accepts the direct link afterwards, so the failed SetCom
    // leaves it usable.
    EXPECT_EQ(S_OK, deviceops->SetCom(nullptr, nullptr, direct));
}

TEST_F(LoftmereServer, FreeThreadedMarshalerOnEveryClass)
{
    // Deviceops too: the objects that make it are called in any apartment,
    // and so is it, directly.
    for (const CLSID* clsid :
         {&CLSID_Programmer, &CLSID_ProgramDevice, &CLSID_ProgrammerPort, &CLSID_Deviceops}) {
        // COM asks an object for IMarshal when it passes it to another apartment. An object that
        // leaves this to standard marshaling does not answer the query, so S_OK shows that the
        // class brings its own marshaler.
        ComPtr<IUnknown> object = Create<IUnknown>(*clsid);
        ComPtr<IMarshal> marshal;
        EXPECT_EQ(S_OK, object->QueryInterface(IID_IMarshal, marshal.PutVoid()));
    }
}

TEST_F(LoftmereServer, DispatchIdsFollowTheMethodsByNameAndById)
{
    // `methods` counts the interface's own methods, without those of IDispatch. The two ids belong
    // to the pair of methods called by number at the end.
    struct Case {
        ComPtr<IUnknown> object;
        UINT methods;
        DISPID getLastError;
        DISPID setLastError;
    };
    // A method at position i has the id 0x60020000 + i, so for Programmer GetLastError is method
    // 10 and SetLastError method 15. A method inserted in the middle shifts the ids behind it and
    // breaks clients that call by number.
    Case cases[] = {{Create<IUnknown>(CLSID_Programmer), 30, 0x60020000 + 10, 0x60020000 + 15},
                    {Create<IUnknown>(CLSID_ProgramDevice), 26, 0x60020000 + 11, 0x60020000 + 17},
                    {Create<IUnknown>(CLSID_ProgrammerPort), 16, 0x60020000 + 5, 0x60020000 + 9},
                    {Create<IUnknown>(CLSID_Deviceops), 37, 0x60020000 + 19, 0x60020000 + 27}};
    for (Case& c : cases) {
        ComPtr<IDispatch> dispatch;
        ASSERT_EQ(S_OK, c.object->QueryInterface(IID_IDispatch, dispatch.PutVoid()));
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, info.Put()));
        HREFTYPE vtableRef = 0;
        ComPtr<ITypeInfo> vtable;
        // Index -1 leads from the dispatch view of a dual interface to its virtual table view,
        // where GetFuncDesc counts the interface's own methods from 0.
        ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtableRef));
        ASSERT_EQ(S_OK, info->GetRefTypeInfo(vtableRef, vtable.Put()));
        for (UINT i = 0; i < c.methods; ++i) {
            FUNCDESC* function = nullptr;
            ASSERT_EQ(S_OK, vtable->GetFuncDesc(i, &function));
            Bstr name;
            UINT count = 0;
            vtable->GetNames(function->memid, name.Put(), 1, &count);
            // Copied out because ReleaseFuncDesc frees the structure, while the id is still
            // compared below.
            const MEMBERID memid = function->memid;
            vtable->ReleaseFuncDesc(function);
            LPOLESTR text = name.Get();
            // Starts as "unknown", so a lookup that succeeds without storing an id still fails the
            // comparison.
            DISPID id = DISPID_UNKNOWN;
            EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &text, 1, 0, &id));
            // Two sources have to agree with the method's position: the object's own name lookup
            // here and the type library's id in the next check.
            EXPECT_EQ(static_cast<DISPID>(0x60020000 + i), id) << name.ToString();
            EXPECT_EQ(memid, id);
        }

        // By id: what SetLastError stores, GetLastError gives back.
        Variant text;
        VARIANTARG argument = ByRef(text.Get());
        DISPPARAMS parameters{&argument, nullptr, 1, 0};
        ComPtr<IDispatch> byId;
        c.object->QueryInterface(IID_IDispatch, byId.PutVoid());
        Variant set;
        set->vt = VT_BSTR;
        set->bstrVal = ::SysAllocString(L"by id");
        // A flat copy that shares the string with `set`. Invoke leaves its arguments to the
        // caller, so the string is freed once, by `set`.
        VARIANTARG setArgument = *set.Get();
        DISPPARAMS setParameters{&setArgument, nullptr, 1, 0};
        EXPECT_EQ(S_OK, byId->Invoke(c.setLastError, IID_NULL, 0, DISPATCH_METHOD,
                                     &setParameters, nullptr, nullptr, nullptr));
        EXPECT_EQ(S_OK, byId->Invoke(c.getLastError, IID_NULL, 0, DISPATCH_METHOD, &parameters,
                                     nullptr, nullptr, nullptr));
        ASSERT_EQ(VT_BSTR, text->vt);
        EXPECT_EQ(L"by id", std::wstring(text->bstrVal));
    }
}

TEST_F(LoftmereServer, BeforeTheWiringEachMethodSaysWhatIsMissing)
{
    ComPtr<IProgramDevice> device = Create<IProgramDevice>(CLSID_ProgramDevice);
    // Apart from the wiring the calls are complete, with out-pointers where they need them, so the
    // code they share comes from the missing algorithm.
    const std::pair<const char*, std::function<HRESULT()>> noAlgorithm[] = {
        {"Program", [&] { return device->Program(); }},
        {"Calibrate", [&] { return device->Calibrate(); }},
        {"Erase", [&] { return device->Erase(); }},
        {"Protect", [&] { return device->Protect(); }},
        {"Verify", [&] { return device->Verify(); }},
        {"RunProgrammer", [&] { return device->RunProgrammer(); }},
        {"ReleaseProgrammer", [&] { return device->ReleaseProgrammer(); }},
        {"SetSiliconId", [&] { return device->SetSiliconId(Bstr(std::string("x")).Get()); }},
        {"Checksum", [&] { long cs = 0; return device->Checksum(256, &cs); }},
        {"ReadProgram", [&] { Variant a, b; return device->ReadProgram(0, 1, a.Get(), b.Get()); }},
        {"ReadSiliconId", [&] { Bstr id; return device->ReadSiliconId(id.Put()); }},
        {"GetDeviceops", [&] { IUnknown* p = nullptr; return device->GetDeviceops(&p); }},
    };
    for (const auto& [name, call] : noAlgorithm) {
        EXPECT_EQ(kNoAlgorithm, call()) << name;
    }
    // Naming a HEX file is accepted before the wiring, even for a file that is not there: the name
    // is kept and the file is read later.
    EXPECT_EQ(S_OK, device->SetHexFile(Bstr(std::string("later.hex")).Get()));
    long power = 7;
    EXPECT_EQ(kNoProgrammer, device->PowerOn());
    EXPECT_EQ(kNoProgrammer, device->PowerOff());
    EXPECT_EQ(kNoProgrammer, device->GetPower(&power));
    // An invalid, non-null start value, which is not followed. Reading null afterwards proves that
    // the method cleared the pointer although it failed.
    IUnknown* pointer = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(E_FAIL, device->GetPort(&pointer));
    EXPECT_EQ(nullptr, pointer);
    pointer = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(E_FAIL, device->GetProgrammer(&pointer));
    EXPECT_EQ(nullptr, pointer);
    // A text set before the wiring is kept.
    EXPECT_EQ(S_OK, device->SetLastError(Bstr(std::string("Can't Acquire Device")).Get()));
    EXPECT_EQ("Can't Acquire Device", LastError(device.Get()));

    ComPtr<IProgrammer> programmer = Create<IProgrammer>(CLSID_Programmer);
    // The Programmer answers plain E_FAIL where it lacks a port, not the two special codes of
    // ProgramDevice.
    EXPECT_EQ(E_FAIL, programmer->AcquireChip());
    EXPECT_EQ(E_FAIL, programmer->PowerOn());
    EXPECT_EQ(E_FAIL, programmer->GetPower(&power));
    EXPECT_EQ(E_FAIL, programmer->UpdateProgrammer(Bstr(std::string("")).Get()));
    Bstr text;
    EXPECT_EQ(E_FAIL, programmer->GetChipType(text.Put()));
    Variant capabilities;
    EXPECT_EQ(E_FAIL, programmer->GetProgrammerCapabilities(capabilities.Get()));
    EXPECT_EQ(VT_EMPTY, capabilities->vt);
    // The acquire mode is kept by the Programmer itself and needs no port. The version can be
    // asked for as well and is an empty string so far.
    EXPECT_EQ(S_OK, programmer->SetAcquireMode(Bstr(std::string("Reset")).Get()));
    EXPECT_EQ(S_OK, programmer->GetAcquireMode(text.Put()));
    EXPECT_EQ("Reset", text.ToString());
    EXPECT_EQ(S_OK, programmer->GetProgrammerVersion(text.Put()));
    EXPECT_EQ("", text.ToString());
}

TEST_F(LoftmereServer, NullOutPointersAreRefused)
{
    ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
    ComPtr<IProgrammer> programmer = Create<IProgrammer>(CLSID_Programmer);
    ComPtr<IProgramDevice> device = Create<IProgramDevice>(CLSID_ProgramDevice);
    ComPtr<IDeviceops> deviceops = Create<IDeviceops>(CLSID_Deviceops);
    // These fill the remaining out-parameters, so that each call has exactly one null pointer and
    // the refusal can be traced to it.
    Variant v;
    long l = 0;
    // The objects are not wired. E_POINTER instead of the code for a missing port, algorithm or
    // engine shows that the null check comes first; a client gets the same answer in either state.
    const std::pair<const char*, std::function<HRESULT()>> calls[] = {
        {"port GetPorts", [&] { return port->GetPorts(nullptr); }},
        {"port IsPortOpen", [&] { return port->IsPortOpen(nullptr); }},
        {"port GetLastError", [&] { return port->GetLastError(nullptr); }},
        {"port GetTransport", [&] { return port->GetTransport(nullptr); }},
        {"port USBRegisterNotification", [&] { return port->USBRegisterNotification(0, nullptr); }},
        {"programmer GetProgrammerVersion", [&] { return programmer->GetProgrammerVersion(nullptr); }},
        {"programmer GetLastError", [&] { return programmer->GetLastError(nullptr); }},
        {"programmer GetPort", [&] { return programmer->GetPort(nullptr); }},
        {"programmer GetAcquireMode", [&] { return programmer->GetAcquireMode(nullptr); }},
        {"programmer GetChipType", [&] { return programmer->GetChipType(nullptr); }},
        {"programmer GetProgramButtonState", [&] { return programmer->GetProgramButtonState(nullptr); }},
        {"programmer GetPower", [&] { return programmer->GetPower(nullptr); }},
        {"programmer GetProgrammerCapabilities", [&] { return programmer->GetProgrammerCapabilities(nullptr); }},
        {"device ReadSiliconId", [&] { return device->ReadSiliconId(nullptr); }},
        {"device Checksum", [&] { return device->Checksum(1, nullptr); }},
        {"device GetLastError", [&] { return device->GetLastError(nullptr); }},
        {"device GetPort", [&] { return device->GetPort(nullptr); }},
        {"device ReadProgram", [&] { return device->ReadProgram(0, 1, nullptr, v.Get()); }},
        {"device GetPower", [&] { return device->GetPower(nullptr); }},
        {"device GetDeviceops", [&] { return device->GetDeviceops(nullptr); }},
        {"device GetProgrammer", [&] { return device->GetProgrammer(nullptr); }},
        {"deviceops ReadBlock", [&] { return deviceops->ReadBlock(nullptr, 0, 64, &l); }},
        {"deviceops ReadBlock result", [&] { return deviceops->ReadBlock(v.Get(), 0, 64, nullptr); }},
        {"deviceops TableRead", [&] { return deviceops->TableRead(nullptr, v.Get(), 0, &l); }},
        {"deviceops Checksum", [&] { return deviceops->Checksum(1, nullptr); }},
        {"deviceops EraseAll", [&] { return deviceops->EraseAll(nullptr); }},
        {"deviceops ReadSupervisory", [&] { return deviceops->ReadSupervisory(nullptr, 0, &l); }},
        {"deviceops GetLastError", [&] { return deviceops->GetLastError(nullptr); }},
        {"deviceops ReadRam", [&] { return deviceops->ReadRam(0, 1, nullptr); }},
        {"deviceops ReadIO", [&] { return deviceops->ReadIO(0, 1, nullptr); }},
        {"deviceops GetFlashBanks", [&] { return deviceops->GetFlashBanks(nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(E_POINTER, call()) << name;
    }
}

TEST_F(LoftmereServer, OpeningPortsReportsEveryAttemptAndNamesWhatFailed)
{
    // Outlives the inner block, so that ExtraReferences can be read once the port and the
    // programmer are gone.
    RecordingSink sink;
    {
        ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
        ComPtr<IProgrammer> programmer = Create<IProgrammer>(CLSID_Programmer);
        ASSERT_EQ(S_OK, port->SetReport(&sink));
        ASSERT_EQ(S_OK, programmer->SetReport(&sink));

        Variant ports;
        ASSERT_EQ(S_OK, port->GetPorts(ports.Get()));
        EXPECT_EQ(VT_ARRAY | VT_BSTR, ports->vt);

        // Port names are matched with their letter case: "lpt1" is not found although LPT1 exists.
        // The text repeats the name as the caller wrote it.
        for (const char* name : {"lpt1", "COM1"}) {
            EXPECT_EQ(E_FAIL, port->OpenPort(Bstr(std::string(name)).Get()));
            EXPECT_EQ(std::string("port ") + name + " not found", LastError(port.Get()));
        }
        // Without the install folder the pod's bitstream is not found; a link
        // that did not open is not lent out.
        EXPECT_EQ(E_FAIL, port->OpenPort(Bstr(std::string("LPT1")).Get()));
        // The pod link's own reason and code follow the text.
        EXPECT_EQ("can't open port LPT1: the FPGA bitstream file \\trowel.vxd cannot be read "
                  "(0xC0045A01)",
                  LastError(port.Get()));
        // After a failed open there is no link to hand out, and SetPort turns that into its own
        // code for a missing transport.
        IUnknown* transport = nullptr;
        EXPECT_EQ(E_FAIL, port->GetTransport(&transport));
        EXPECT_EQ(kNoTransport, programmer->SetPort(port.Get()));

        // The same port object opens once it knows the folder, so the failed attempt has left
        // nothing behind that blocks a second one.
        port->SetDirectory(Bstr(folder).Get());
        ASSERT_EQ(S_OK, port->OpenPort(Bstr(std::string("LPT1")).Get())) << LastError(port.Get());
        long open = 0;
        EXPECT_EQ(S_OK, port->IsPortOpen(&open));
        EXPECT_EQ(1, open);
        EXPECT_EQ(S_OK, port->ClosePort());
        // 7 is neither of the method's answers. Reading 0 afterwards shows that the value is
        // stored even though the call returns E_FAIL.
        open = 7;
        EXPECT_EQ(E_FAIL, port->IsPortOpen(&open));
        EXPECT_EQ(0, open);
        // A link that was open once is still handed out after ClosePort, unlike one that never
        // opened.
        ASSERT_EQ(S_OK, port->GetTransport(&transport));
        transport->Release();
    }
    // Four attempts give four reports, failed or not. The SetBusy pair between them comes from the
    // refused SetPort, which takes the busy state back on failure too.
    EXPECT_EQ((std::vector<std::string>{
                  "DoDisplayReport ProgrammerPort::OpenPort | lpt1",
                  "DoDisplayReport ProgrammerPort::OpenPort | COM1",
                  "DoDisplayReport ProgrammerPort::OpenPort | LPT1",
                  "SetBusy 1",
                  "SetBusy 0",
                  "DoDisplayReport ProgrammerPort::OpenPort | LPT1",
              }),
              sink.calls);
    EXPECT_EQ(0, sink.ExtraReferences());
}

TEST_F(LoftmereServer, AStuckLinkTestBitMeansThePortCannotOpen)
{
    portkit::SimulationSettings settings;
    // Bit 3 has the value 0x08. With it stuck, the link test writes 0x08 and reads 0x00, the two
    // numbers in the expected text. The knobs are set before the port is created and opened.
    settings.pod.linkTestStuckBit = 3;
    SetKnobs(settings);
    ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
    port->SetDirectory(Bstr(folder).Get());
    EXPECT_EQ(E_FAIL, port->OpenPort(Bstr(std::string("LPT1")).Get()));
    EXPECT_EQ("can't open port LPT1: the pod failed the link test: register 0x122 read 0x00 after "
              "0x08 (0xC0045A01)",
              LastError(port.Get()));
}

// A class object whose every creation fails: IceHighWay as when Tarnwick is
// not registered.
class RefusingFactory : public IClassFactory {
public:
    // Hands itself out without counting, since the factory is a local variable of the test.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown || riid == IID_IClassFactory ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Constant counts: no Release ever deletes the object. The test has to revoke the registration
    // before the factory goes out of scope, or COM would keep a pointer to a dead local.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** ppv) override
    {
        *ppv = nullptr;
        // The code CoCreateInstance gives for an unregistered class, so the caller cannot tell the
        // difference.
        return REGDB_E_CLASSNOTREG;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

TEST_F(LoftmereServer, WithoutThePodLinkListingPortsFails)
{
    RefusingFactory factory;
    DWORD cookie = 0;
    // A class object registered by the running process is found before the registry is searched,
    // so the port's creation of IceHighWay ends up in this factory. REGCLS_MULTIPLEUSE lets it
    // serve more than one creation.
    ASSERT_EQ(S_OK, ::CoRegisterClassObject(CLSID_IceHighWay, &factory, CLSCTX_INPROC_SERVER,
                                            REGCLS_MULTIPLEUSE, &cookie));
    {
        ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
        Variant ports;
        EXPECT_EQ(E_FAIL, port->GetPorts(ports.Get()));
        EXPECT_EQ("Get Ice Transport ports failed", LastError(port.Get()));
        EXPECT_EQ(VT_EMPTY, ports->vt);
        // OpenPort fails with the text of the port listing, because it needs the list of ports
        // before it can look for a name.
        EXPECT_EQ(E_FAIL, port->OpenPort(Bstr(std::string("LPT1")).Get()));
        EXPECT_EQ("Get Ice Transport ports failed", LastError(port.Get()));
    }
    ::CoRevokeClassObject(cookie);
}

// IceHighWay as a given object: the port's pod link is a scripted one.
class GivingFactory : public RefusingFactory {
public:
    // Keeps a plain pointer without a reference of its own: the object has to outlive the factory
    // and its registration.
    explicit GivingFactory(IUnknown* object) : object_(object) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override
    {
        // QueryInterface adds the reference that belongs to the caller. Each creation gives the
        // same object, so expectations set on one mock cover them all.
        return object_->QueryInterface(riid, ppv);
    }

private:
    IUnknown* object_;
};

TEST_F(LoftmereServer, ThePortPassesOnTheLinksAnswers)
{
    // Declared before the factory and outside the inner block, so it outlives both the
    // registration and the port that holds it.
    StrictMock<MockIceHighWay> link;
    GivingFactory factory(&link);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, ::CoRegisterClassObject(CLSID_IceHighWay, &factory, CLSCTX_INPROC_SERVER,
                                            REGCLS_MULTIPLEUSE, &cookie));
    {
        ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);

        // A link that cannot list its ports now (a USB pod starting up):
        // the port says so and keeps its lists.
        EXPECT_CALL(link, GetIcePorts(_)).WillOnce(Return(static_cast<HRESULT>(0xC0045A10)));
        Variant ports;
        EXPECT_EQ(static_cast<HRESULT>(0xC0045A10), port->GetPorts(ports.Get()));
        EXPECT_EQ("Get Ice Transport ports failed", LastError(port.Get()));
        EXPECT_EQ(VT_EMPTY, ports->vt);

        // Device-change notices: registered with the link and given back.
        EXPECT_CALL(link, USBRegisterNotification(0x1234, _))
            .WillOnce([](LONG, ULONG* handle) {
                *handle = 77;
                return S_OK;
            });
        Variant handles;
        // The number 77 makes a round trip: from the link into an array of VT_I4 for the client,
        // and from that array back to the link in the call expected next.
        ASSERT_EQ(S_OK, port->USBRegisterNotification(0x1234, handles.Get()));
        EXPECT_EQ(VT_ARRAY | VT_I4, handles->vt);
        EXPECT_CALL(link, USBUnRegisterNotification(77)).WillOnce(Return(S_OK));
        EXPECT_EQ(S_OK, port->USBUnRegisterNotification(handles.Get()));
        ::testing::Mock::VerifyAndClearExpectations(&link);
    }
    ::CoRevokeClassObject(cookie);
    EXPECT_EQ(0, link.ExtraReferences());
}

TEST_F(LoftmereServer, TheProgrammerOnThePodPort)
{
    // Stands outside the block so that it can be asked for left-over references after the objects
    // have gone.
    RecordingSink sink;
    {
        ProgrammingObjects objects;
        ASSERT_EQ(S_OK, objects.programmer->SetReport(&sink));
        objects.port->SetDirectory(Bstr(folder).Get());
        ASSERT_EQ(S_OK, objects.port->OpenPort(Bstr(std::string("LPT1")).Get()));
        // A chip type set before SetPort is not seen by the new hardware.
        ASSERT_EQ(S_OK, objects.programmer->SetChipType(Bstr(std::string("PALLET")).Get()));
        // Forgets what was reported so far, so that the comparison below covers SetPort alone.
        sink.calls.clear();
        ASSERT_EQ(S_OK, objects.programmer->SetPort(objects.port.Get()));
        EXPECT_EQ((std::vector<std::string>{"SetBusy 1", "SetBusy 0"}), sink.calls);

        Bstr chipType;
        EXPECT_EQ(S_OK, objects.programmer->GetChipType(chipType.Put()));
        EXPECT_EQ("FENWICK", chipType.ToString());

        Variant capabilities;
        ASSERT_EQ(S_OK, objects.programmer->GetProgrammerCapabilities(capabilities.Get()));
        std::vector<unsigned char> bytes;
        ASSERT_EQ(S_OK, winsupport::ReadByteArray(capabilities.Get(), bytes));
        // The 16 bytes are compared as a whole: 3 at the indexes 0 and 12, 0 elsewhere.
        EXPECT_EQ((std::vector<unsigned char>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}),
                  bytes);

        // Preset to a value that differs from the expected 0, which shows that the method stores
        // its answer.
        long state = 7;
        EXPECT_EQ(S_OK, objects.programmer->GetProgramButtonState(&state));
        EXPECT_EQ(0, state);
        EXPECT_EQ(E_FAIL, objects.programmer->UpdateProgrammer(Bstr(std::string("")).Get()));
        EXPECT_EQ(S_OK, objects.programmer->ReleaseChip());

        // GetPort adds a reference for the caller.
        IUnknown* port = nullptr;
        ASSERT_EQ(S_OK, objects.programmer->GetPort(&port));
        // COM promises one fixed pointer per object for IUnknown alone. Both sides are therefore
        // asked for it before they are compared; pointers to other interfaces of one object may
        // differ.
        ComPtr<IUnknown> identity;
        objects.port->QueryInterface(IID_IUnknown, identity.PutVoid());
        ComPtr<IUnknown> given;
        port->QueryInterface(IID_IUnknown, given.PutVoid());
        EXPECT_EQ(identity.Get(), given.Get());
        port->Release();
    }
    EXPECT_EQ(0, sink.ExtraReferences());
}

TEST_F(LoftmereServer, TheProgramDeviceOnThePodPort)
{
    // No supervisory keys, whatever an earlier run installed in the prefix.
    const simtest::SupervisoryKeyScope noKeys(std::nullopt);
    ProgrammingObjects objects;
    // Wired to a port that is not open: no transport, and so no algorithm.
    EXPECT_EQ(kNoTransport, objects.device->SetProgrammer(objects.programmer.Get()));
    EXPECT_EQ(kNoAlgorithm, objects.device->Program());

    // A HEX file named before the wiring is loaded by it.
    simtest::TempFolder temp;
    const std::string hexPath = temp.Path() + "\\image.hex";
    {
        // The stream lives in its own block: leaving it closes the file, so the whole text is on
        // disk before the wiring loads it.
        std::ofstream out(hexPath);
        IntelHexImage image;
        ASSERT_EQ(S_OK, image.WriteImage(out, std::vector<unsigned char>(2048, 0x5A), {}, 2048,
                                         0xFF));
    }
    EXPECT_EQ(S_OK, objects.device->SetHexFile(Bstr(hexPath).Get()));
    ASSERT_EQ(S_OK, objects.Connect(folder)) << LastError(objects.port.Get());

    IUnknown* deviceops = nullptr;
    ASSERT_EQ(S_OK, objects.device->GetDeviceops(&deviceops));
    ASSERT_NE(nullptr, deviceops);
    // Keeps a reference of the test's own; the one that came from GetDeviceops is returned right
    // after the query.
    ComPtr<IDeviceops> first;
    ASSERT_EQ(S_OK, deviceops->QueryInterface(__uuidof(IDeviceops), first.PutVoid()));
    deviceops->Release();

    IUnknown* programmer = nullptr;
    ASSERT_EQ(S_OK, objects.device->GetProgrammer(&programmer));
    ComPtr<IUnknown> identity;
    objects.programmer->QueryInterface(IID_IUnknown, identity.PutVoid());
    // Compared as it came, without another query, so this passes only if GetProgrammer hands out
    // the programmer's IUnknown pointer.
    EXPECT_EQ(identity.Get(), programmer);
    programmer->Release();
    IUnknown* port = nullptr;
    ASSERT_EQ(S_OK, objects.device->GetPort(&port));
    port->Release();

    // The second wiring lets the first Deviceops go (this test's reference
    // is the last one) but keeps the image loaded: Program goes on to the
    // chip, which nothing acquired here.
    ASSERT_EQ(S_OK, objects.device->SetProgrammer(objects.programmer.Get()));
    // Detach takes the pointer out of the ComPtr, which then does not release it a second time,
    // and makes the count returned by Release readable.
    EXPECT_EQ(0u, first.Detach()->Release());
    EXPECT_TRUE(FAILED(objects.device->Program()));
    // Program got past the algorithm and the image and stopped at the chip's timing parameters,
    // which need the keys that `noKeys` hides. The code in brackets is the one Calibrate0 answers
    // for missing keys.
    EXPECT_EQ(std::string("Chips timing parameters could not be read: ") +
                  SupervisoryKeySetting::kMissingText + " (0x8007064A)",
              LastError(objects.device.Get()));
    EXPECT_EQ(E_FAIL, objects.device->SetSiliconId(Bstr(std::string("01 02")).Get()));
    EXPECT_EQ(static_cast<HRESULT>(0x80030023), objects.device->RunProgrammer());
    EXPECT_EQ("An IO Write failed", LastError(objects.device.Get()));
}

// A code of the device engine that reaches a client of Deviceops comes with
// what it means, not with the text of the storage error of the same number.
TEST_F(LoftmereServer, DeviceopsDescribesItsEnginesCodes)
{
    ProgrammingObjects objects;
    ASSERT_EQ(S_OK, objects.Connect(folder)) << LastError(objects.port.Get());
    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, objects.device->GetDeviceops(&unknown));
    ComPtr<IDeviceops> deviceops;
    ASSERT_EQ(S_OK, unknown->QueryInterface(__uuidof(IDeviceops), deviceops.PutVoid()));
    unknown->Release();

    Variant block;
    // A full block of 64 bytes, so that the refusal is about the operation and not about the data.
    ASSERT_EQ(S_OK, winsupport::StoreByteArray(block.Get(), std::vector<unsigned char>(64, 0)));
    LONG result = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x80030003),
              deviceops->WriteSupervisory(block.Get(), 0, &result));
    // GetErrorInfo takes the error object away from the thread, so it is fetched once per failing
    // call, before another call can replace it.
    ComPtr<IErrorInfo> error;
    ASSERT_EQ(S_OK, GetErrorInfo(0, error.Put()));
    Bstr description;
    ASSERT_EQ(S_OK, error->GetDescription(description.Put()));
    EXPECT_EQ("the pod's device engine does not support this operation", description.ToString());

    // Without the installation's keys nothing is sent, and the setting is named.
    simtest::SupervisoryKeyScope noKeys{std::nullopt};
    EXPECT_EQ(static_cast<HRESULT>(0x8007064A), deviceops->Calibrate0(&result));
    ASSERT_EQ(S_OK, GetErrorInfo(0, error.Put()));
    ASSERT_EQ(S_OK, error->GetDescription(description.Put()));
    EXPECT_EQ(SupervisoryKeySetting::kMissingText, description.ToString());
}

TEST_F(LoftmereServer, ObjectsLiveWhileAnyoneHoldsThemAndTheLinkClosesWithTheLast)
{
    using Order = std::vector<int>; // 0 port, 1 programmer, 2 device, 3 Deviceops
    // The port first, the port last, and a mixed order: the objects hold one another, and no order
    // of release may leave one behind or free one too early.
    for (const Order& order : {Order{0, 1, 2, 3}, Order{3, 2, 1, 0}, Order{1, 3, 0, 2}}) {
        std::vector<ComPtr<IUnknown>> held(4);
        {
            ProgrammingObjects objects;
            ASSERT_EQ(S_OK, objects.Connect(folder));
            IUnknown* deviceops = nullptr;
            ASSERT_EQ(S_OK, objects.device->GetDeviceops(&deviceops));
            // GetDeviceops already added a reference for its caller, and Adopt takes that one
            // over. The other three are wrapped from borrowed pointers and get a reference of
            // their own. The references in `objects` end with the block, which leaves just those
            // in `held`.
            held[3] = ComPtr<IUnknown>::Adopt(deviceops);
            held[0] = ComPtr<IUnknown>(objects.port.Get());
            held[1] = ComPtr<IUnknown>(objects.programmer.Get());
            held[2] = ComPtr<IUnknown>(objects.device.Get());
        }
        for (int which : order) {
            // Asked before each release, so also when a single object is left: any one of the four
            // keeps the server loaded.
            EXPECT_EQ(S_FALSE, CanUnloadNow(L"Loftmere.dll"));
            held[static_cast<size_t>(which)].Reset();
        }
        EXPECT_EQ(S_OK, CanUnloadNow(L"Loftmere.dll"));
        // No pod link object is left, so no port is held open.
        EXPECT_EQ(S_OK, CanUnloadNow(L"Tarnwick.dll"));
    }
}

// --- Deviceops on a scripted pod link -----------------------------------------

// A Deviceops object whose engine is attached to `link`; the link sees the
// engine switch its cache off.
ComPtr<IDeviceops> WiredDeviceops(MockIceHighWay& link)
{
    // Has to be set before SetCom, because on a strict mock the call would otherwise fail the
    // test. WillOnce also catches an engine that switches the cache off twice.
    EXPECT_CALL(link, Disable_Cache()).WillOnce(Return(S_OK));
    ComPtr<IDeviceops> deviceops = Create<IDeviceops>(CLSID_Deviceops);
    // The link is the third argument; the other two may be null. The object keeps a reference to
    // the link, so callers let it go in an inner block before they check that no extra reference
    // is left.
    EXPECT_EQ(S_OK, deviceops->SetCom(nullptr, nullptr, &link));
    return deviceops;
}

TEST_F(LoftmereServer, DeviceopsWithoutAnEngineOrOnAnotherTransport)
{
    ComPtr<IDeviceops> deviceops = Create<IDeviceops>(CLSID_Deviceops);
    long result = 0;
    EXPECT_EQ(E_FAIL, deviceops->EraseAll(&result));
    EXPECT_EQ(E_FAIL, deviceops->Run());
    EXPECT_EQ(E_FAIL, deviceops->GetFlashBanks(&result));

    // A transport that is no pod link gives no engine.
    ComPtr<IUnknown> notALink = Create<IUnknown>(CLSID_ProgrammerPort);
    EXPECT_EQ(E_FAIL, deviceops->SetCom(nullptr, nullptr, notALink.Get()));
    // The refused SetCom must not leave half an engine behind: the operation fails just as it did
    // before.
    EXPECT_EQ(E_FAIL, deviceops->Run());

    // The last error text belongs to the object and not to the engine, so it can be set and read
    // without one.
    EXPECT_EQ(S_OK, deviceops->SetLastError(Bstr(std::string("kept")).Get()));
    EXPECT_EQ("kept", LastError(deviceops.Get()));
}

TEST_F(LoftmereServer, DeviceopsRefusesBadSizesBeforeAnythingIsSent)
{
    StrictMock<MockIceHighWay> link;
    {
        ComPtr<IDeviceops> deviceops = WiredDeviceops(link);
        Variant data;
        long result = 0;
        // The link takes a range size as a short, at most 32767. Cut down to that type, 32768
        // would become -32768 and 40000 would become -25536, so sizes have to be checked while
        // they are still LONG.
        for (long size : {40000L, -1L, 32768L}) {
            EXPECT_EQ(E_INVALIDARG, deviceops->ReadRam(0xF8, size, data.Get())) << size;
            EXPECT_EQ(E_INVALIDARG, deviceops->ReadIO(0xF0, size, data.Get())) << size;
            EXPECT_EQ(E_INVALIDARG, deviceops->WriteRam(0x10, size, data.Get())) << size;
            EXPECT_EQ(E_INVALIDARG, deviceops->WriteIO(0x10, size, data.Get())) << size;
        }
        EXPECT_EQ(E_INVALIDARG, deviceops->ReadBlock(data.Get(), 0, 40000, &result));
        // An empty read is refused too, but with E_FAIL where a size out of range gives
        // E_INVALIDARG.
        EXPECT_EQ(E_FAIL, deviceops->ReadBlock(data.Get(), 0, 0, &result));
        // Data that holds no array is not written.
        EXPECT_EQ(E_INVALIDARG, deviceops->WriteRam(0x10, 4, data.Get()));
        EXPECT_EQ(VT_EMPTY, data->vt);
        ::testing::Mock::VerifyAndClearExpectations(&link);
    }
    EXPECT_EQ(0, link.ExtraReferences());
}

// A script's array (VT_ARRAY|VT_VARIANT) of the given elements.
void ScriptArray(VARIANT* v, const std::vector<VARIANT>& elements)
{
    v->vt = VT_ARRAY | VT_VARIANT;
    // A vector with lower bound 0, as the loop index below assumes.
    v->parray = ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
    for (LONG i = 0; i < static_cast<LONG>(elements.size()); ++i) {
        // SafeArrayPutElement stores a copy of its own, so the element is cleared afterwards. The
        // function thereby uses up what it is given: texts in `elements` are freed here and must
        // not be used again by the caller.
        VARIANT element = elements[static_cast<size_t>(i)];
        ::SafeArrayPutElement(v->parray, &i, &element);
        ::VariantClear(&element);
    }
}

// The VARIANT returned owns a new string. ScriptArray frees it when it has copied it into the
// array.
VARIANT Text(const char* text)
{
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = Bstr::FromText(text);
    return v;
}

TEST_F(LoftmereServer, DeviceopsRefusesValuesOutsideTheChipBeforeAnythingIsSent)
{
    // Nothing reaches the link: every call below is refused as it comes in.
    StrictMock<MockIceHighWay> link;
    {
        ComPtr<IDeviceops> deviceops = WiredDeviceops(link);
        Variant letters;
        ScriptArray(letters.Get(), {Text("a"), Text("b"), Text("c")});
        Variant tooLarge;
        // The first element fits a byte and the second is one too large: a single bad element
        // refuses the whole array, and the good ones before it are not sent.
        ScriptArray(tooLarge.Get(), {Long(1), Long(256)});
        Variant negative;
        ScriptArray(negative.Get(), {Long(-1)});
        Variant fractions;
        VARIANT half;
        half.vt = VT_R8;
        // A fraction is refused, not rounded or cut to a byte.
        half.dblVal = 0.5;
        ScriptArray(fractions.Get(), {half});
        Variant out;
        long xa = 0;
        long result = 0;
        // The ranges are checked at their ends. RAM ends at 0x7FF, so 8 bytes from 0x7FC would run
        // to 0x803. Adding 8 to 0x7FFFFFFF passes the largest LONG, so the check has to hold
        // without that sum overflowing. Banks count from 0, so bank 1 of a single bank does not
        // exist.
        const struct {
            const char* what;
            std::function<HRESULT()> call;
        } refused[] = {
            {"WriteRam of texts", [&] { return deviceops->WriteRam(0x10, 3, letters.Get()); }},
            {"WriteIO of texts", [&] { return deviceops->WriteIO(0xF0, 3, letters.Get()); }},
            {"WriteRam of 256", [&] { return deviceops->WriteRam(0x10, 2, tooLarge.Get()); }},
            {"WriteRam of -1", [&] { return deviceops->WriteRam(0x10, 1, negative.Get()); }},
            {"WriteRam of 0.5", [&] { return deviceops->WriteRam(0x10, 1, fractions.Get()); }},
            {"SetBank 1000", [&] { return deviceops->SetBank(1000); }},
            {"SetBank -1", [&] { return deviceops->SetBank(-1); }},
            {"SetBank 1 of one bank", [&] { return deviceops->SetBank(1); }},
            {"TableRead -1", [&] { return deviceops->TableRead(&xa, out.Get(), -1, &result); }},
            {"TableRead 255", [&] { return deviceops->TableRead(&xa, out.Get(), 255, &result); }},
            {"ReadRam at -1", [&] { return deviceops->ReadRam(-1, 8, out.Get()); }},
            {"ReadRam at 2^31-1", [&] { return deviceops->ReadRam(0x7FFFFFFF, 8, out.Get()); }},
            {"ReadRam past the RAM", [&] { return deviceops->ReadRam(0x7FC, 8, out.Get()); }},
            {"WriteRam at 0x800", [&] { return deviceops->WriteRam(0x800, 1, negative.Get()); }},
            {"ReadIO at -1", [&] { return deviceops->ReadIO(-1, 1, out.Get()); }},
            {"ReadIO past the registers", [&] { return deviceops->ReadIO(0x1FE, 4, out.Get()); }},
        };
        for (const auto& c : refused) {
            EXPECT_EQ(E_INVALIDARG, c.call()) << c.what;
        }
        // One variable served all the refused reads and is still empty, so none of them stored a
        // result.
        EXPECT_EQ(VT_EMPTY, out->vt);
        ::testing::Mock::VerifyAndClearExpectations(&link);

        // The last byte of RAM and a script's numbers 0-255 are taken.
        EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
        EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
        // 0x7F8 plus 8 is 0x800, so this read ends exactly at the last byte, 0x7FF. The range call
        // has to carry the address and size unchanged.
        EXPECT_CALL(link, ReadRangesize(0x20, 0x7F8, 8, _))
            .WillOnce([](char, short, short size, VARIANT* v) {
                return winsupport::StoreByteArray(v, std::vector<unsigned char>(size));
            });
        EXPECT_EQ(S_OK, deviceops->ReadRam(0x7F8, 8, out.Get()));
        Variant numbers;
        ScriptArray(numbers.Get(), {Long(0), Long(255), Long(7)});
        EXPECT_CALL(link, WriteRange(0x20, 0x10, _)).WillOnce([](int, short, VARIANT* v) {
            std::vector<unsigned char> bytes;
            EXPECT_EQ(S_OK, winsupport::ReadByteArray(v, bytes));
            // Both ends of a byte's range and a value between them arrive as bytes, although the
            // script held them as numbers.
            EXPECT_EQ((std::vector<unsigned char>{0, 255, 7}), bytes);
            return S_OK;
        });
        EXPECT_EQ(S_OK, deviceops->WriteRam(0x10, 3, numbers.Get()));
        ::testing::Mock::VerifyAndClearExpectations(&link);
    }
    EXPECT_EQ(0, link.ExtraReferences());
}

TEST_F(LoftmereServer, AFailingIoReadIsAnsweredWithoutAnArray)
{
    // The link fails the range read: through IDispatch the failure arrives
    // with the link's code, and the script's variable keeps what it held.
    StrictMock<MockIceHighWay> link;
    EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
    EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
    EXPECT_CALL(link, ReadRangesize(_, _, _, _))
        .WillOnce(Return(static_cast<HRESULT>(0xC0045A02)));
    {
        ComPtr<IDeviceops> deviceops = WiredDeviceops(link);
        Variant data;
        // A recognisable start value: if the failing call cleared or replaced the variable, the
        // checks of type and number below would show it.
        data->vt = VT_I4;
        data->lVal = 1234;
        EXPECT_EQ(static_cast<HRESULT>(0xC0045A02),
                  CallByName(deviceops.Get(), L"ReadIO", {Long(0xF0), Long(3), ByRef(data.Get())}));
        EXPECT_EQ(VT_I4, data->vt);
        EXPECT_EQ(1234, data->lVal);
    }
    EXPECT_EQ(0, link.ExtraReferences());
}

TEST_F(LoftmereServer, ALinkExceptionIsAnsweredThroughTheVtableAndThroughDispatch)
{
    // The pod link throws: a vtable caller gets its code, with code and text
    // in the error object for the ProgramDevice's proxy to raise again; a
    // dispatch client gets its code.
    const auto throwing = [](char, short, short, VARIANT*) -> HRESULT {
        throw CZelmException(static_cast<HRESULT>(0xC0045A03), "write failed");
    };
    StrictMock<MockIceHighWay> link;
    EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
    EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
    // Two calls are expected: one read through the virtual table and one through IDispatch.
    EXPECT_CALL(link, ReadRangesize(_, _, _, _)).Times(2).WillRepeatedly(throwing);
    {
        ComPtr<IDeviceops> deviceops = WiredDeviceops(link);
        Variant data;
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = deviceops->ReadIO(0xF0, 3, data.Get()));
        EXPECT_EQ(static_cast<HRESULT>(0xC0045A03), hr);
        try {
            // Turns the code and the thread's error object back into the exception. It has to
            // follow the failed call directly, before another COM call replaces that error object.
            ThrowIfPodLinkException(hr);
            ADD_FAILURE() << "the exception was not passed on";
        } catch (const CZelmException& e) {
            EXPECT_EQ(static_cast<HRESULT>(0xC0045A03), e.Code());
            EXPECT_EQ("write failed", e.Text());
        }
        EXPECT_EQ(static_cast<HRESULT>(0xC0045A03),
                  CallByName(deviceops.Get(), L"ReadIO", {Long(0xF0), Long(3), ByRef(data.Get())}));
        EXPECT_EQ(VT_EMPTY, data->vt);
        ::testing::Mock::VerifyAndClearExpectations(&link);
    }
    EXPECT_EQ(0, link.ExtraReferences());
}

// A block whose lower bound is not 0 is taken whole, also where its upper
// bound passes the largest LONG (it used to read as empty: S_OK, nothing
// written).
TEST_F(LoftmereServer, DeviceopsTakesByteArraysWholeWhateverTheirBounds)
{
    const std::vector<unsigned char> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    StrictMock<MockIceHighWay> link;
    EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
    EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
    {
        ComPtr<IDeviceops> deviceops = WiredDeviceops(link);
        // With 16 elements the upper bound is the lower one plus 15: 5 gives 20 and -3 gives 12.
        // 0x7FFFFFF1 gives 0x80000000, the first value past the largest LONG. The length therefore
        // has to come from the element count, not from upper minus lower computed in LONG.
        for (const LONG lower : {0L, 5L, -3L, 0x7FFFFFF8L, 0x7FFFFFF1L, 0x7FFFFFFFL}) {
            SCOPED_TRACE("lower bound " + std::to_string(lower));
            SAFEARRAYBOUND bound{static_cast<ULONG>(bytes.size()), lower};
            Variant data;
            data->vt = VT_ARRAY | VT_UI1;
            data->parray = ::SafeArrayCreate(VT_UI1, 1, &bound);
            ASSERT_NE(nullptr, data->parray);
            // Filled through the data pointer, because SafeArrayPutElement takes a LONG index and
            // could not name the elements past the largest one.
            std::memcpy(data->parray->pvData, bytes.data(), bytes.size());
            EXPECT_CALL(link, WriteRange(0x20, 0x10, _)).WillOnce([&](int, short, VARIANT* v) {
                std::vector<unsigned char> written;
                EXPECT_EQ(S_OK, winsupport::ReadByteArray(v, written));
                EXPECT_EQ(bytes, written);
                return S_OK;
            });
            EXPECT_EQ(S_OK, deviceops->WriteRam(0x10, 16, data.Get()));
            ::testing::Mock::VerifyAndClearExpectations(&link);
            // VerifyAndClearExpectations also removed the general expectations for Read and Write,
            // so they are set again for the next bound.
            EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
            EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
        }
    }
    EXPECT_EQ(0, link.ExtraReferences());
}

// --- Every method through the virtual table, where the pod link fails ----------

TEST_F(LoftmereServer, EveryMethodAnswersWithACodeWhereThePodLinkFails)
{
    ProgrammingObjects objects;
    ASSERT_EQ(S_OK, objects.Connect(folder)) << LastError(objects.port.Get());
    ComPtr<IUnknown> held;
    // Fetched while the link is open; the object is used after the port has been closed under it.
    ASSERT_EQ(S_OK, objects.device->GetDeviceops(held.Put()));
    ComPtr<IDeviceops> deviceops;
    ASSERT_EQ(S_OK, held->QueryInterface(IID_IDeviceops, deviceops.PutVoid()));

    // After ClosePort every link call fails; the device operations that reach
    // the pod answer that failure (they used to let its exception out).
    ASSERT_EQ(S_OK, objects.port->ClosePort());
    const auto answers = CallEvery(deviceops.Get(), EveryDeviceopsMethod());
    // These operations have to report failure because they reach the pod. For the remaining
    // methods it is enough that they return, since some can answer without the link.
    for (const char* name : {"ReadBlock", "TableRead", "Checksum", "Calibrate0", "Calibrate1",
                             "EraseAll", "ReadSupervisory", "ReadRam", "ReadIO", "Run", "Stop"}) {
        EXPECT_TRUE(FAILED(answers.at(name))) << name;
    }
    // The codes are not compared here: an exception that got out of a method would fail the test,
    // and that is what is tried.
    CallEvery(objects.device.Get(), EveryProgramDeviceMethod());
    CallEvery(objects.programmer.Get(), EveryProgrammerMethod());
    CallEvery(objects.port.Get(), EveryPortMethod());

    // Before SetPort and before the wiring.
    ProgrammingObjects fresh;
    CallEvery(fresh.device.Get(), EveryProgramDeviceMethod());
    CallEvery(fresh.programmer.Get(), EveryProgrammerMethod());
    CallEvery(fresh.port.Get(), EveryPortMethod());
    CallEvery(Create<IDeviceops>(CLSID_Deviceops).Get(), EveryDeviceopsMethod());
}

} // namespace

namespace {

// --- Arrays handed back into a script's variable --------------------------------

TEST_F(LoftmereServer, ReadRamLetsTheOldArrayOfAScriptsVariableGo)
{
    // Through IDispatch the new bytes replace what the script's variable held,
    // and that goes; through the vtable the caller keeps what it passed.
    StrictMock<MockIceHighWay> link;
    EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
    EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
    EXPECT_CALL(link, ReadRangesize(_, _, _, _))
        .Times(2)
        .WillRepeatedly([](char, short, short size, VARIANT* v) {
            return winsupport::StoreByteArray(v, std::vector<unsigned char>(size, 0x5A));
        });
    // Serves as a probe: an array that holds it owns a reference, so ExtraReferences tells whether
    // the array has been freed. It is declared outside the block because it has to outlive both
    // arrays.
    StrictMock<MockProgrammer> held; // the element of the old array
    {
        ComPtr<IDeviceops> deviceops = WiredDeviceops(link);

        Variant variable;
        variable->vt = VT_ARRAY | VT_UNKNOWN;
        variable->parray = ::SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
        LONG first = 0;
        // SafeArrayPutElement adds a reference for an interface pointer. The next check makes sure
        // the count is 1 before the call, or a 0 after it would prove nothing.
        ASSERT_EQ(S_OK, ::SafeArrayPutElement(variable->parray, &first, &held));
        ASSERT_EQ(1, held.ExtraReferences());
        EXPECT_EQ(S_OK, CallByName(deviceops.Get(), L"ReadRam",
                                   {Long(0xF8), Long(8), ByRef(variable.Get())}));
        EXPECT_EQ(VT_ARRAY | VT_UI1, variable->vt);
        EXPECT_EQ(0, held.ExtraReferences()) << "the variable's old array was not freed";

        VARIANT out;
        out.vt = VT_ARRAY | VT_UNKNOWN;
        // A second pointer to the array, because ReadRam overwrites the one in `out` and the test
        // still has to destroy the old array.
        SAFEARRAY* callers = ::SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
        out.parray = callers;
        ASSERT_EQ(S_OK, ::SafeArrayPutElement(callers, &first, &held));
        EXPECT_EQ(S_OK, deviceops->ReadRam(0xF8, 8, &out));
        EXPECT_EQ(VT_ARRAY | VT_UI1, out.vt);
        // To a vtable caller the VARIANT is pure output, so its old contents are not freed. The
        // count stays at 1 until the test destroys the array itself.
        EXPECT_EQ(1, held.ExtraReferences()) << "the method freed the caller's array";
        ::SafeArrayDestroy(callers);
        ::VariantClear(&out);
        ::testing::Mock::VerifyAndClearExpectations(&link);
    }
    EXPECT_EQ(0, link.ExtraReferences());
    EXPECT_EQ(0, held.ExtraReferences());
}

// --- Only the pod link's exception crosses the vtable ---------------------------

TEST_F(LoftmereServer, OtherExceptionsAreAnsweredWithACodeByEveryClass)
{
    // A peer that throws a C++ exception of another kind, or runs out of
    // memory, gives the vtable caller a failure code, never the exception.
    const struct {
        const char* what;
        std::function<HRESULT()> raise;
        HRESULT answer;
    } kinds[] = {
        {"runtime_error", []() -> HRESULT { throw std::runtime_error("peer failed"); }, E_FAIL},
        {"bad_alloc", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"length_error", []() -> HRESULT { throw std::length_error("too long"); }, E_INVALIDARG},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        HRESULT hr = S_OK;

        // Deviceops: its pod link throws in a range read.
        StrictMock<MockIceHighWay> link;
        EXPECT_CALL(link, Read(_, _, _)).WillRepeatedly(Return(S_OK));
        EXPECT_CALL(link, Write(_, _, _)).WillRepeatedly(Return(S_OK));
        // The expectation ends the read at the link, so the exception has to pass through the
        // engine before Deviceops turns it into a code.
        EXPECT_CALL(link, ReadRangesize(_, _, _, _)).WillOnce([&](char, short, short, VARIANT*) {
            return kind.raise();
        });
        {
            ComPtr<IDeviceops> deviceops = WiredDeviceops(link);
            Variant data;
            EXPECT_NO_THROW(hr = deviceops->ReadIO(0xF0, 3, data.Get()));
            EXPECT_EQ(kind.answer, hr) << "Deviceops::ReadIO";
            EXPECT_EQ(VT_EMPTY, data->vt);
        }
        ::testing::Mock::VerifyAndClearExpectations(&link);

        // ProgrammerPort: its pod link throws while listing the ports.
        GivingFactory factory(&link);
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, ::CoRegisterClassObject(CLSID_IceHighWay, &factory, CLSCTX_INPROC_SERVER,
                                                REGCLS_MULTIPLEUSE, &cookie));
        EXPECT_CALL(link, GetIcePorts(_)).WillOnce([&](VARIANT*) { return kind.raise(); });
        {
            ComPtr<IProgrammerPort> port = Create<IProgrammerPort>(CLSID_ProgrammerPort);
            Variant ports;
            EXPECT_NO_THROW(hr = port->GetPorts(ports.Get()));
            EXPECT_EQ(kind.answer, hr) << "ProgrammerPort::GetPorts";
        }
        ::CoRevokeClassObject(cookie);
        ::testing::Mock::VerifyAndClearExpectations(&link);

        // Programmer: the port throws when asked for its transport.
        StrictMock<MockProgrammerPort> port;
        EXPECT_CALL(port, GetTransport(_)).WillOnce([&](IUnknown**) { return kind.raise(); });
        {
            ComPtr<IProgrammer> programmer = Create<IProgrammer>(CLSID_Programmer);
            // `hr` is assigned inside the macro, so a single call shows both that nothing was
            // thrown and which code came back.
            EXPECT_NO_THROW(hr = programmer->SetPort(&port));
            EXPECT_EQ(kind.answer, hr) << "Programmer::SetPort";
        }

        // ProgramDevice: the programmer throws when asked for its port.
        StrictMock<MockProgrammer> programmer;
        EXPECT_CALL(programmer, GetPort(_)).WillOnce([&](IUnknown**) { return kind.raise(); });
        {
            ComPtr<IProgramDevice> device = Create<IProgramDevice>(CLSID_ProgramDevice);
            EXPECT_NO_THROW(hr = device->SetProgrammer(&programmer));
            EXPECT_EQ(kind.answer, hr) << "ProgramDevice::SetProgrammer";
        }
        // The objects under test are gone by now. A count of 0 shows that a call broken off by an
        // exception did not leave a reference to its peer behind.
        EXPECT_EQ(0, link.ExtraReferences());
        EXPECT_EQ(0, port.ExtraReferences());
        EXPECT_EQ(0, programmer.ExtraReferences());
    }
}

} // namespace
