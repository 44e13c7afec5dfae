// What a client gets from the registered Loftmere.dll before its classes are
// added: the type library is registered, and the two declared-only classes
// can never be activated.
#include <gtest/gtest.h>

#include <winsupport/ComPtr.h>
#include <winsupport/UniqueHandle.h>

#include "Loftmere.h"
#include "ServerPaths.h"

using winsupport::ComPtr;

namespace {

// Puts each test in a single-threaded COM apartment of its own. SetUp insists on S_OK, since
// S_FALSE would mean that the thread had been initialized before. The interface pointers are
// locals of the test bodies, so they are released before TearDown closes COM.
class LoftmereServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(LoftmereServer, RegistrationRegistersTheTypeLibrary)
{
    ComPtr<ITypeLib> library;
    ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_LOFTMERELib, 1, 0, 0, library.Put()));
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(S_OK, library->GetTypeInfoOfGuid(IID_IProgrammerPort, info.Put()));
}

TEST_F(LoftmereServer, DeclaredOnlyClassesAreNotRegistered)
{
    for (const CLSID* clsid : {&CLSID_QRVNTransport, &CLSID_PELTTransport}) {
        // Starts as a non-null value that is no real object, so the null check below passes only
        // if the failed call itself cleared the pointer.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(*clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                        reinterpret_cast<void**>(&object)));
        EXPECT_EQ(nullptr, object);
    }
}

TEST_F(LoftmereServer, TheServerHasNoClassObjectForThem)
{
    // Loads the DLL by its path and asks its export directly, without the registry. The test above
    // would also pass for a class that the DLL offers but never registered; this one would not.
    winsupport::UniqueModule module(LoadLibraryW(LoftmereDllPath().c_str()));
    ASSERT_TRUE(module);
    using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    const auto getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module.Get(), "DllGetClassObject")));
    ASSERT_NE(nullptr, getClassObject);
    for (const CLSID* clsid : {&CLSID_QRVNTransport, &CLSID_PELTTransport}) {
        void* factory = reinterpret_cast<void*>(1);
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(*clsid, IID_IClassFactory, &factory));
        EXPECT_EQ(nullptr, factory);
    }
}

} // namespace
