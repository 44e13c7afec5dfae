// The script-page hooks of the four registered classes when a page's
// scripting context is there: OnStartPage takes a reference on each of the
// page's five objects, OnEndPage and the object's end let them go.
#include <gtest/gtest.h>

#include <windows.h>

#include <oaidl.h>

#include <asptlb.h>

#include "LoftmereTestSupport.h"

// The scripting context of a page; the system's headers declare the
// interface without its id.
__CRT_UUID_DECL(IScriptingContext, 0xD97A6DA0, 0xA868, 0x11CF, 0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8)

namespace {

using namespace loftmere_test;

// A page's intrinsic object: only its references matter here.
class PageObject : public TestComObject<IDispatch> {};

// A scripting context handing out five page objects.
class FakeScriptingContext : public TestComObject<IScriptingContext> {
public:
    HRESULT STDMETHODCALLTYPE get_Request(IRequest** out) override { return Give(0, out); }
    HRESULT STDMETHODCALLTYPE get_Response(IResponse** out) override { return Give(1, out); }
    HRESULT STDMETHODCALLTYPE get_Server(IServer** out) override { return Give(2, out); }
    HRESULT STDMETHODCALLTYPE get_Session(ISessionObject** out) override { return Give(3, out); }
    HRESULT STDMETHODCALLTYPE get_Application(IApplicationObject** out) override
    {
        return Give(4, out);
    }

    // References the objects under test hold on the page's objects.
    long HeldReferences() const
    {
        long held = 0;
        for (const PageObject& object : objects) {
            held += object.ExtraReferences();
        }
        return held;
    }

    PageObject objects[5];

private:
    // The hooks only keep and release what they get: any IUnknown serves.
    template <typename Intrinsic> HRESULT Give(int index, Intrinsic** out)
    {
        objects[index].AddRef();
        *out = reinterpret_cast<Intrinsic*>(static_cast<IDispatch*>(&objects[index]));
        return S_OK;
    }
};

class ScriptingPage : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); }
    void TearDown() override { ::CoUninitialize(); }

    // Start, start again (the page's objects replaced, not added), end, and
    // an object that ends while started.
    template <typename Interface> void Check(REFCLSID clsid)
    {
        FakeScriptingContext page;
        {
            ComPtr<Interface> object = Create<Interface>(clsid);
            ASSERT_TRUE(object);
            EXPECT_EQ(S_OK, object->OnStartPage(static_cast<IScriptingContext*>(&page)));
            EXPECT_EQ(5, page.HeldReferences());
            EXPECT_EQ(S_OK, object->OnStartPage(static_cast<IScriptingContext*>(&page)));
            EXPECT_EQ(5, page.HeldReferences()) << "a second start replaces the first";
            EXPECT_EQ(S_OK, object->OnEndPage());
            EXPECT_EQ(0, page.HeldReferences());
            EXPECT_EQ(S_OK, object->OnStartPage(static_cast<IScriptingContext*>(&page)));
        }
        EXPECT_EQ(0, page.HeldReferences()) << "the object's end lets them go";
        EXPECT_EQ(0, page.ExtraReferences());
    }
};

TEST_F(ScriptingPage, EachClassTakesThePagesObjectsAndLetsThemGo)
{
    {
        SCOPED_TRACE("Programmer");
        Check<IProgrammer>(CLSID_Programmer);
    }
    {
        SCOPED_TRACE("ProgramDevice");
        Check<IProgramDevice>(CLSID_ProgramDevice);
    }
    {
        SCOPED_TRACE("ProgrammerPort");
        Check<IProgrammerPort>(CLSID_ProgrammerPort);
    }
    {
        SCOPED_TRACE("Deviceops");
        Check<IDeviceops>(CLSID_Deviceops);
    }
}

} // namespace
