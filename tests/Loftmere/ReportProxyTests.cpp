// ReportProxy against a test sink: a dispatch object with a table of the names
// it knows, recording every lookup and every call.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ReportProxy.h"
#include "TestComObject.h"
#include "VariantTestData.h"

namespace {

// One GetIDsOfNames request as the sink received it; the tests read these back in arrival order.
struct Lookup {
    std::wstring name;
    bool nullInterface;
    LCID locale;
};

// One Invoke as the sink received it. The arguments are flattened to text, so a single vector
// comparison checks type, value and order together.
struct Call {
    DISPID id;
    LCID locale;
    WORD flags;
    std::vector<std::wstring> arguments; // as the DISPPARAMS array holds them, position 0 first
    // True when the result, exception and argument error pointers were all null; one non-null
    // pointer makes it false.
    bool outputsNull;
};

// The name table alone decides what the sink supports. Invoke records any id and answers S_OK, so
// an id that does not belong to this sink shows up in `calls` rather than as an error.
class TestSink : public TestComObject<IDispatch> {
public:
    explicit TestSink(std::map<std::wstring, DISPID> names) : names_(std::move(names)) {}

    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override
    {
        // Just the first name and the first id are handled below, so a lookup of several names at
        // once has to fail the test here.
        EXPECT_EQ(1u, count);
        lookups.push_back({names[0], IsEqualIID(riid, IID_NULL) != 0, locale});
        // The match is exact, including case: "setbusy" would not find L"SetBusy".
        const auto found = names_.find(names[0]);
        if (found == names_.end()) {
            ids[0] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        ids[0] = found->second;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID locale, WORD flags,
                                     DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override
    {
        Call call{id, locale, flags, {}, !result && !exception && !argumentError};
        // Named arguments would take the first places of rgvarg, and a position would then no
        // longer stand for a parameter counted from the last.
        EXPECT_EQ(0u, parameters->cNamedArgs);
        for (UINT i = 0; i < parameters->cArgs; ++i) {
            const VARIANTARG& argument = parameters->rgvarg[i];
            // A BSTR keeps its text, a VT_I4 of 50 becomes "I4:50", and any other type becomes
            // "vt" and its type number, so a wrongly typed argument cannot compare equal by
            // accident.
            call.arguments.push_back(argument.vt == VT_BSTR ? Text(argument.bstrVal)
                                     : argument.vt == VT_I4
                                         ? L"I4:" + std::to_wstring(argument.lVal)
                                         : L"vt" + std::to_wstring(argument.vt));
        }
        calls.push_back(call);
        return S_OK;
    }

    std::vector<Lookup> lookups;
    std::vector<Call> calls;

private:
    std::map<std::wstring, DISPID> names_;
};

// An object that is no dispatch object.
class NotASink : public IUnknown {
public:
    // Answers for IUnknown alone; a request for IDispatch gets a null pointer and E_NOINTERFACE,
    // and takes no reference.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = riid == IID_IUnknown ? static_cast<IUnknown*>(this) : nullptr;
        if (*ppv) {
            AddRef();
        }
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
    // Does not delete at zero, because the object lives on the test's stack.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }

    // Starts at 0, so it counts just the references others hold; a Release too many would make it
    // negative.
    long references = 0;
};

const std::map<std::wstring, DISPID> FullSink{
    {L"DoDisplayReport", 1}, {L"SetBusy", 2}, {L"SetPower", 3}, {L"SetProgress", 4}};
// The ids differ from FullSink's for the same names, so an id kept from another sink is
// recognisable in a recorded call.
const std::map<std::wstring, DISPID> PartialSink{{L"DoDisplayReport", 11}, {L"SetBusy", 12}};

TEST(ReportProxy, LooksTheFourNamesUpInOrder)
{
    TestSink sink(FullSink);
    ReportProxy proxy;
    EXPECT_EQ(S_OK, proxy.SetReport(&sink));
    ASSERT_EQ(4u, sink.lookups.size());
    const wchar_t* order[] = {L"DoDisplayReport", L"SetBusy", L"SetPower", L"SetProgress"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(order[i], sink.lookups[i].name);
        EXPECT_TRUE(sink.lookups[i].nullInterface);
        // Lookups are expected with locale 0x400 and calls with 0x800, so the two tests together
        // catch a mix-up.
        EXPECT_EQ(0x400u, sink.lookups[i].locale);
    }
    EXPECT_EQ(static_cast<IUnknown*>(&sink), proxy.GetSink());
}

TEST(ReportProxy, InvokesAsAMethodWithReversedArguments)
{
    TestSink sink(FullSink);
    ReportProxy proxy;
    ASSERT_EQ(S_OK, proxy.SetReport(&sink));
    EXPECT_EQ(S_OK, proxy.DoDisplayReport("LPT1", "ProgrammerPort::OpenPort"));
    EXPECT_EQ(S_OK, proxy.SetBusy(1));
    EXPECT_EQ(S_OK, proxy.SetPower(0));
    EXPECT_EQ(S_OK, proxy.SetProgress(50));
    ASSERT_EQ(4u, sink.calls.size());
    const DISPID ids[] = {1, 2, 3, 4};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[i], sink.calls[i].id);
        EXPECT_EQ(0x800u, sink.calls[i].locale);
        EXPECT_EQ(DISPATCH_METHOD, sink.calls[i].flags);
        EXPECT_TRUE(sink.calls[i].outputsNull);
    }
    // Position 0 is the sink's last parameter: the sink sees the action
    // "ProgrammerPort::OpenPort" first and the port name as its result.
    EXPECT_EQ((std::vector<std::wstring>{L"LPT1", L"ProgrammerPort::OpenPort"}),
              sink.calls[0].arguments);
    EXPECT_EQ(std::vector<std::wstring>{L"I4:1"}, sink.calls[1].arguments);
    EXPECT_EQ(std::vector<std::wstring>{L"I4:50"}, sink.calls[3].arguments);
}

// The first two lookups succeed and the last two fail. The failure code does not undo the binding:
// the sink stays set and SetBusy still reaches it.
TEST(ReportProxy, APartialSinkSkipsTheNamesItLacks)
{
    TestSink sink(PartialSink);
    ReportProxy proxy;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, proxy.SetReport(&sink)) << "the SetProgress lookup's answer";
    EXPECT_EQ(static_cast<IUnknown*>(&sink), proxy.GetSink());
    EXPECT_EQ(S_OK, proxy.SetBusy(0));
    EXPECT_EQ(E_FAIL, proxy.SetPower(2));
    EXPECT_EQ(E_FAIL, proxy.SetProgress(2));
    // The two E_FAIL answers came without an Invoke; the one recorded call is SetBusy, with this
    // sink's id 12.
    ASSERT_EQ(1u, sink.calls.size());
    EXPECT_EQ(12, sink.calls[0].id);
}

TEST(ReportProxy, ARebindReleasesTheFirstSinkAndCallsNothingStale)
{
    TestSink first(FullSink);
    TestSink second(PartialSink);
    ReportProxy proxy;
    ASSERT_EQ(S_OK, proxy.SetReport(&first));
    EXPECT_EQ(1, first.ExtraReferences());
    // The answer is left unchecked, since a partial sink gives a failure code although it is
    // bound.
    proxy.SetReport(&second);
    EXPECT_EQ(0, first.ExtraReferences());
    // The first sink gave SetPower the id 3. Were that id kept over the rebind, the second sink
    // would record an Invoke with 3 and the count of one call below would fail.
    EXPECT_EQ(E_FAIL, proxy.SetPower(1)) << "SetPower was known only to the first sink";
    EXPECT_EQ(S_OK, proxy.SetBusy(1));
    EXPECT_TRUE(first.calls.empty());
    ASSERT_EQ(1u, second.calls.size());
    EXPECT_EQ(12, second.calls[0].id);
}

TEST(ReportProxy, ANullSinkIsRefusedAndKeepsTheBinding)
{
    TestSink sink(FullSink);
    ReportProxy proxy;
    // Null is tried on an unbound proxy and again on a bound one; neither changes what GetSink
    // returns.
    EXPECT_EQ(E_POINTER, proxy.SetReport(nullptr));
    EXPECT_EQ(nullptr, proxy.GetSink());
    ASSERT_EQ(S_OK, proxy.SetReport(&sink));
    EXPECT_EQ(E_POINTER, proxy.SetReport(nullptr));
    EXPECT_EQ(static_cast<IUnknown*>(&sink), proxy.GetSink());
    EXPECT_EQ(S_OK, proxy.SetBusy(1));
    EXPECT_EQ(1u, sink.calls.size());
}

// Unlike a null pointer, an object without IDispatch costs the proxy its earlier binding: the old
// sink is released and its ids are no longer used.
TEST(ReportProxy, AFailedBindLeavesNoSink)
{
    TestSink sink(FullSink);
    NotASink other;
    ReportProxy proxy;
    ASSERT_EQ(S_OK, proxy.SetReport(&sink));
    EXPECT_EQ(E_NOINTERFACE, proxy.SetReport(&other));
    EXPECT_EQ(nullptr, proxy.GetSink());
    EXPECT_EQ(0, sink.ExtraReferences());
    // Every reference taken on the refused object while binding has been given back.
    EXPECT_EQ(0, other.references);
    EXPECT_EQ(E_FAIL, proxy.DoDisplayReport("a", "b"));
    EXPECT_EQ(E_FAIL, proxy.SetBusy(0));
    EXPECT_TRUE(sink.calls.empty());
}

TEST(ReportProxy, WithoutASinkNothingIsCalled)
{
    ReportProxy proxy;
    EXPECT_EQ(E_FAIL, proxy.DoDisplayReport("a", "b"));
    EXPECT_EQ(E_FAIL, proxy.SetBusy(1));
    EXPECT_EQ(E_FAIL, proxy.SetPower(1));
    EXPECT_EQ(E_FAIL, proxy.SetProgress(1));
}

TEST(ReportProxy, NoReferenceRemainsAfterDestruction)
{
    TestSink sink(FullSink);
    {
        // The inner scope destroys the proxy while the sink is still alive, so its count can be
        // read afterwards.
        ReportProxy proxy;
        ASSERT_EQ(S_OK, proxy.SetReport(&sink));
        EXPECT_EQ(1, sink.ExtraReferences());
    }
    EXPECT_EQ(0, sink.ExtraReferences());
}

} // namespace
