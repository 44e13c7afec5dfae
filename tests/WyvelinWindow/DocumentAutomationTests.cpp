// "Wyvelin.Document" through its dispatch interface, in this process over
// the fake Loftmere objects: results as a script sees them, outcomes that
// belong to the request a method posted, failures with their reasons,
// references handed out, and a window asked for by a client.
#include "WindowTestSupport.h"

#include <optional>

#include <winsupport/Bstr.h>
#include <winsupport/Utf8.h>
#include <winsupport/ComPtr.h>
#include <winsupport/Variant.h>

#include <WyvelinErrors.h>

#include <ZelmException.h>

namespace {

// Calls a member by name as a script does: arguments by reference to
// variants, the result read from the VARIANT.
class ScriptCaller {
public:
    explicit ScriptCaller(IDispatch* object) : object_(object) {}

    // The member's result; `out` receives an out argument when given.
    VARIANT Call(const wchar_t* name, std::vector<VARIANT> arguments = {}, VARIANT* out = nullptr)
    {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(S_OK, object_->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) << winsupport::Bstr::ToText(names[0]);
        // Scripts pass their variables by reference, last argument first.
        std::vector<VARIANT> byRef(arguments.size());
        for (size_t i = 0; i < arguments.size(); ++i) {
            VARIANT& slot = byRef[arguments.size() - 1 - i];
            ::VariantInit(&slot);
            slot.vt = VT_BYREF | VT_VARIANT;
            slot.pvarVal = (out && i == arguments.size() - 1) ? out : &arguments[i];
        }
        DISPPARAMS params{byRef.data(), nullptr, static_cast<UINT>(byRef.size()), 0};
        VARIANT result;
        ::VariantInit(&result);
        EXPECT_EQ(S_OK, object_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
        for (auto& argument : arguments) {
            ::VariantClear(&argument);
        }
        return result;
    }
    long Result(const wchar_t* name, std::vector<VARIANT> arguments = {})
    {
        VARIANT result = Call(name, std::move(arguments));
        EXPECT_EQ(VT_I4, result.vt) << winsupport::Bstr::ToText(const_cast<wchar_t*>(name));
        return result.lVal;
    }
    std::string LastError()
    {
        VARIANT out;
        ::VariantInit(&out);
        VARIANT placeholder;
        ::VariantInit(&placeholder);
        Call(L"GetLastError", {placeholder}, &out);
        EXPECT_EQ(VT_BSTR, out.vt);
        const std::string text = out.vt == VT_BSTR ? winsupport::Bstr::ToText(out.bstrVal) : std::string();
        ::VariantClear(&out);
        return text;
    }

private:
    IDispatch* object_;
};

VARIANT Text(const std::string& text)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = winsupport::Bstr::FromText(text);
    return v;
}

VARIANT Number(long value)
{
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

class AutomationTest : public WindowTest {
public:
    AutomationTest()
    {
        app = std::make_unique<CWyvelinApp>();
        app->PrepareForTest(true);
        object = app->CreateDocument(true);
        script = std::make_unique<ScriptCaller>(object.Get());
    }
    ~AutomationTest() override
    {
        script.reset();
        object.Reset();
    }

    // Connected on LPT1 with the 4 KB Gilder and its image, as a client sets it up.
    void Ready()
    {
        ASSERT_EQ(S_OK, script->Result(L"AutoSetPortName", {Text("LPT1")}));
        ASSERT_EQ(S_OK, script->Result(L"AutoSetDeviceFamily", {Text("QM7A")}));
        ASSERT_EQ(S_OK, script->Result(L"AutoSetDevice", {Text("Gilder 4K")}));
        ASSERT_EQ(S_OK, script->Result(L"SetHexFilePath", {Text(image)}));
    }

    winsupport::ComPtr<DocumentAutomation> object;
    std::unique_ptr<ScriptCaller> script;
};

} // namespace

TEST_F(AutomationTest, ScriptedProgrammingReturnsZerosAndIdle)
{
    Ready();
    EXPECT_EQ(S_OK, script->Result(L"AutoProgram"));
    EXPECT_EQ(S_OK, script->Result(L"AutoVerify"));
    EXPECT_EQ(1, script->Result(L"IsBusy")) << "idle right after the wait";
    fakes->State().Set([](FakeLoftmereState& s) { s.checksumValue = 0xBEEF; });
    VARIANT sum = script->Call(L"AutoGetCheckSum");
    EXPECT_EQ(VT_I4, sum.vt) << "a type every script engine reads";
    EXPECT_EQ(0xBEEF, sum.lVal) << "0 to 65535, never negative";
}

TEST_F(AutomationTest, AutoRunKeepsItsResultAndReasonAsTheDocumentsLast)
{
    Ready();
    const HRESULT failed = static_cast<HRESULT>(0x80030010);
    fakes->State().Set([failed](FakeLoftmereState& s) {
        s.runProgrammer = failed;
        s.deviceLastError = "An IO Write failed";
    });
    EXPECT_EQ(static_cast<long>(failed), script->Result(L"AutoRun"));
    EXPECT_EQ(failed, object->Document().GetLastResult());
    EXPECT_EQ("An IO Write failed", object->Document().GetStatusText());
    EXPECT_EQ("An IO Write failed", script->LastError());

    fakes->State().Set([](FakeLoftmereState& s) { s.runProgrammer = S_OK; });
    EXPECT_EQ(S_OK, script->Result(L"AutoRun"));
    EXPECT_EQ(S_OK, object->Document().GetLastResult());
}

// A pod-link failure inside a step answers the pod link's own code, as the
// same failure does on the worker's requests, and names it with that code.
TEST_F(AutomationTest, APodLinkFailureInAStepAnswersThePodLinksCodeAndReason)
{
    Ready();
    const HRESULT unplugged = static_cast<HRESULT>(0xC0045A0B);
    fakes->State().Set([unplugged](FakeLoftmereState& s) {
        s.hook = [unplugged](const std::string& call) {
            if (call == "Programmer.AcquireChip") {
                throw CZelmException(unplugged, "unplugged");
            }
        };
    });
    const auto expectPodLinkFailure = [&](const char* method, long answer) {
        SCOPED_TRACE(method);
        EXPECT_EQ(static_cast<long>(unplugged), answer);
        EXPECT_EQ(unplugged, object->Document().GetLastResult());
        EXPECT_EQ("Error: pod link failure 0xC0045A0B unplugged", script->LastError());
    };
    expectPodLinkFailure("AutoRun", script->Result(L"AutoRun"));
    expectPodLinkFailure("AutoAcquire",
                         script->Result(L"AutoAcquire", {Number(CWyvelinDoc::kModeReset)}));
}

TEST_F(AutomationTest, AScriptedModeIsNotReplacedByTheForm)
{
    RegistrySettings::SaveMode(CWyvelinDoc::kModePowerCycle);
    ASSERT_EQ(S_OK, script->Result(L"AutoShowGUI"));
    Pump(300);
    Ready();
    ASSERT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
    ASSERT_EQ(S_OK, script->Result(L"AutoAcquire", {Number(CWyvelinDoc::kModeReset)}));
    Pump(100);
    EXPECT_EQ(BST_CHECKED, ::IsDlgButtonChecked(View().Hwnd(), IDC_RESET)) << "the buttons show it";
    // The capabilities come again, and the client chooses another device.
    ::SendMessageA(View().Hwnd(), UM_CAPABILITIES_CHANGED, 0, 0);
    ASSERT_EQ(S_OK, script->Result(L"AutoSetDevice", {Text("Gilder 8K")}));
    Pump(100);
    EXPECT_EQ(CWyvelinDoc::kModeReset, Doc().GetProgrammingMode());
    EXPECT_EQ(BST_CHECKED, ::IsDlgButtonChecked(View().Hwnd(), IDC_RESET));
    EXPECT_EQ(BST_UNCHECKED, ::IsDlgButtonChecked(View().Hwnd(), IDC_POWER_CYCLE));
}

TEST_F(AutomationTest, FailuresAnswerNegativeWithTheirReasons)
{
    EXPECT_EQ(E_FAIL, script->Result(L"AutoProgram"));
    EXPECT_EQ("Not Connected", script->LastError());

    EXPECT_EQ(E_FAIL, script->Result(L"SetHexFilePath", {Text(install / "missing.hex")}));
    EXPECT_EQ("HEX file " + install / "missing.hex" + " does not exist", script->LastError());

    EXPECT_EQ(E_FAIL, script->Result(L"AutoSetDeviceFamily", {Text("Gilder family")})) << "a display text is no key";
    EXPECT_EQ(S_OK, script->Result(L"AutoSetDeviceFamily", {Text("QM7A")}));
    EXPECT_EQ(E_FAIL, script->Result(L"AutoSetDevice", {Text("")}));
    EXPECT_NE(std::string::npos, script->LastError().find("empty")) << script->LastError();
    EXPECT_EQ(E_FAIL, script->Result(L"AutoSetDevice", {Text("Gilder")})) << "two names contain it";
    const std::string ambiguous = script->LastError();
    EXPECT_NE(std::string::npos, ambiguous.find("Gilder 4K")) << ambiguous;
    EXPECT_NE(std::string::npos, ambiguous.find("Gilder 8K")) << ambiguous;
    EXPECT_EQ(E_FAIL, script->Result(L"AutoSetDevice", {Text("Fenwick")}))
        << "not of the current family";
    EXPECT_FALSE(script->LastError().empty());
    EXPECT_EQ(S_OK, script->Result(L"AutoSetDevice", {Text("QM7A108")})) << "an exact part name";
    EXPECT_EQ("QM7A108", object->Document().Database()->ActiveDevice().partName);

    VARIANT out;
    ::VariantInit(&out);
    VARIANT result = script->Call(L"GetProgramPort", {Number(0)}, &out);
    EXPECT_EQ(E_FAIL, result.lVal) << "no pod link before a connection";
    EXPECT_EQ(VT_EMPTY, out.vt);
    EXPECT_EQ("There is no pod link (no port is connected) to hand out", script->LastError());

    Ready();
    const std::string nul(1, '\0');
    EXPECT_LT(script->Result(L"SetHexFilePath", {Text(install / "missing.hex" + nul + "junk")}), 0);
    EXPECT_LT(script->Result(L"SetHexFilePath", {Text(image + nul + "junk")}), 0)
        << "a path with a NUL";
    EXPECT_NE(std::string::npos, script->LastError().find("NUL")) << script->LastError();
    EXPECT_LT(script->Result(L"AutoRead", {Text(install / "dump.txt" + nul + "junk")}), 0);
    EXPECT_NE(std::string::npos, script->LastError().find("NUL")) << script->LastError();
    const int reads = fakes->State().Count("Device.ReadProgram");
    EXPECT_EQ(E_FAIL, script->Result(L"AutoRead", {Text(install / "no such folder\\dump.txt")}));
    EXPECT_FALSE(script->LastError().empty());
    EXPECT_EQ(reads, fakes->State().Count("Device.ReadProgram")) << "no read runs without its file";

    // A failed acquire carries the programming objects' reason.
    const std::string podSilent = "Can't Acquire Device: parallel-port pod: The pod did not answer "
                                  "a read; the link is closed. (0xC0045A02)";
    fakes->State().Set([&](FakeLoftmereState& s) {
        s.acquire = E_FAIL;
        s.programmerLastError = podSilent;
    });
    EXPECT_EQ(static_cast<long>(ErrorCode(ERR_ACQUIRE_CHIP)), script->Result(L"AutoAcquire", {Number(1)}));
    EXPECT_EQ(podSilent, script->LastError());
    EXPECT_EQ(E_FAIL, script->Result(L"AutoProgram"));
    EXPECT_EQ(podSilent, script->LastError());
    EXPECT_EQ(static_cast<long>(ErrorCode(ERR_ACQUIRE_CHIP)), script->Result(L"AutoRun"));
    EXPECT_EQ(1, script->Result(L"IsBusy")) << "the server goes on serving";
}

// A script's relative path names the file in the current folder when it is
// given: the document and the window keep it full.
TEST_F(AutomationTest, ARelativeHexPathFromAScriptIsMadeFull)
{
    Ready();
    wchar_t started[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, started));
    ASSERT_TRUE(::SetCurrentDirectoryW(winsupport::Utf8ToWide(install.Path()).c_str()));
    const HRESULT result = script->Result(L"SetHexFilePath", {Text("gilder4k.hex")});
    ::SetCurrentDirectoryW(started);
    ASSERT_EQ(S_OK, result) << script->LastError();
    EXPECT_EQ(image, object->Document().GetHexPath());
    EXPECT_EQ(image, app->HexPath());
    EXPECT_EQ(S_OK, script->Result(L"AutoVerify")) << script->LastError();
}

TEST_F(AutomationTest, PathsOutsideTheSystemCodePageReachTheirFiles)
{
    install.MakeFolder("Прошивки");
    const std::string hex = install / "Прошивки\\Прошивка 例.hex";
    install.Write("Прошивки\\Прошивка 例.hex", HexText(Pattern(4096)));
    Ready();
    ASSERT_EQ(S_OK, script->Result(L"SetHexFilePath", {Text(hex)})) << script->LastError();
    EXPECT_EQ(hex, object->Document().GetHexPath());
    EXPECT_EQ(S_OK, script->Result(L"AutoProgram")) << script->LastError();
    EXPECT_TRUE(ScratchFolder::Read(hex) == ScratchFolder::Read(fakes->State().ArgumentsOf("Device.SetHexFile").back()))
        << "the programming objects get a copy of its bytes";

    fakes->State().Set([](FakeLoftmereState& s) {
        s.cells.assign(4096, 0x5A);
        s.protection.assign(16, 0xFF);
    });
    const std::string dump = install / "Прошивки\\Чтение 読み.txt";
    EXPECT_EQ(S_OK, script->Result(L"AutoRead", {Text(dump)})) << script->LastError();
    EXPECT_EQ(0u, ScratchFolder::Read(dump).find("0000: 5a 5a")) << ScratchFolder::Read(dump);

    // A dump file the user made read-only is refused before the read, and kept.
    ASSERT_TRUE(::SetFileAttributesW(winsupport::Utf8ToWide(dump).c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string kept = ScratchFolder::Read(dump);
    const int reads = fakes->State().Count("Device.ReadProgram");
    EXPECT_EQ(E_FAIL, script->Result(L"AutoRead", {Text(dump)}));
    EXPECT_EQ("Can't open dump file " + dump + ": The file is read-only.", script->LastError());
    EXPECT_EQ(reads, fakes->State().Count("Device.ReadProgram"));
    EXPECT_EQ(kept, ScratchFolder::Read(dump));

    const std::string missing = install / "Прошивки\\Нет 例.hex";
    EXPECT_EQ(E_FAIL, script->Result(L"SetHexFilePath", {Text(missing)}));
    EXPECT_EQ("HEX file " + missing + " does not exist", script->LastError());
}

// A failed answer leaves its reason in the thread's COM error object, where
// a client that asks GetErrorInfo reads it; an answer that succeeds leaves
// none, so an older reason is never read as the newer one's.
TEST_F(AutomationTest, AFailedAnswerDescribesItselfInTheErrorObject)
{
    winsupport::ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_ISupportErrorInfo, support.PutVoid()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IDispatch));
    const auto described = [] {
        winsupport::ComPtr<IErrorInfo> error;
        if (::GetErrorInfo(0, error.Put()) != S_OK || !error) {
            return std::string("(none)");
        }
        winsupport::Bstr text;
        error->GetDescription(text.Put());
        return text.ToString();
    };

    EXPECT_EQ(E_FAIL, script->Result(L"AutoProgram"));
    EXPECT_EQ("Not Connected", described());
    EXPECT_EQ(E_FAIL, script->Result(L"AutoSetDeviceFamily", {Text("Gilder family")}));
    EXPECT_EQ(E_FAIL, script->Result(L"AutoProgram"));
    EXPECT_EQ(1, script->Result(L"IsBusy"));
    EXPECT_EQ("(none)", described()) << "a success clears the older reason";
}

TEST_F(AutomationTest, AFailingProgramAfterAPassingOneIsNotTakenForItEvenWhenTheWorkerStalls)
{
    Ready();
    ASSERT_EQ(S_OK, script->Result(L"AutoProgram"));
    // The worker stalls in a poll before the failing Program starts: the
    // wait must not take the previous pass for this request's outcome.
    fakes->State().Set([](FakeLoftmereState& s) {
        s.erase = E_FAIL;
        s.hook = [](const std::string& call) {
            if (call == "Port.IsPortOpen") {
                ::Sleep(300);
            }
        };
    });
    EXPECT_LT(script->Result(L"AutoProgram"), 0);
}

TEST_F(AutomationTest, ObjectsHandedOutKeepTheirOwnReferences)
{
    Ready();
    for (int i = 0; i < 100; ++i) {
        for (const wchar_t* name : {L"GetProgramDevice", L"GetProgrammer"}) {
            VARIANT out;
            ::VariantInit(&out);
            VARIANT result = script->Call(name, {Number(0)}, &out);
            ASSERT_EQ(S_OK, result.lVal);
            ASSERT_EQ(VT_DISPATCH, out.vt);
            ::VariantClear(&out); // the script lets its copy go
        }
    }
    EXPECT_EQ(S_OK, script->Result(L"AutoProgram"));
}

TEST_F(AutomationTest, AWindowAskedForShowsTheClientsChoicesNotTheStoredOnes)
{
    StorePort("LPT1");
    TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE_FAMILY", "Gilder family");
    TestRegistry::SetText(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey, "DEVICE", "QM7A108");
    RegistrySettings::SaveMode(CWyvelinDoc::kModeReset);
    ASSERT_EQ(S_OK, script->Result(L"AutoSetPortName", {Text("NIL")}));
    ASSERT_EQ(S_OK, script->Result(L"AutoSetDeviceFamily", {Text("QM7B")}));
    ASSERT_EQ(S_OK, script->Result(L"AutoSetDevice", {Text("Fenwick 16K")}));
    ASSERT_EQ(S_OK, script->Result(L"AutoAcquire", {Number(CWyvelinDoc::kModePowerCycle)}));
    ASSERT_EQ(S_OK, script->Result(L"AutoShowGUI"));
    ASSERT_TRUE(PumpUntil([&] { return app->Frame() && Frame().IsConnected(); }));
    Settle();
    const Screenshot shot("automation-window");
    EXPECT_EQ("NIL", View().ComboText(IDC_PORT));
    EXPECT_EQ("Fenwick family", View().ComboText(IDC_FAMILY));
    EXPECT_EQ("QM7B16", View().ComboText(IDC_DEVICE));
    EXPECT_EQ(CWyvelinDoc::kModePowerCycle, View().WantedMode());
    EXPECT_EQ(CWyvelinDoc::kModePowerCycle, Doc().GetProgrammingMode());
    EXPECT_EQ("QM7B16", Doc().Database()->ActiveDevice().partName);
    EXPECT_EQ(1, fakes->State().Count("Port.USBRegisterNotification"));

    // A second request for the window keeps the one form: no second initial update.
    const int rows = View().RowCount();
    ASSERT_EQ(S_OK, script->Result(L"AutoShowGUI"));
    ::SendMessageA(Main(), WM_COMMAND, ID_FILE_NEW, 0);
    Pump(100);
    EXPECT_EQ(rows, View().RowCount());
}

// A port a client names while the window shows is the one the port box shows.
TEST_F(AutomationTest, APortNamedWhileTheWindowShowsIsShownInThePortBox)
{
    ASSERT_EQ(S_OK, script->Result(L"AutoShowGUI"));
    ASSERT_TRUE(PumpUntil([&] { return app->Frame() && app->View(); }));
    Settle();
    for (const char* port : {"NIL", "LPT1"}) {
        ASSERT_EQ(S_OK, script->Result(L"AutoSetPortName", {Text(port)}));
        EXPECT_TRUE(PumpUntil([&] { return Frame().IsConnected(); }));
        Settle();
        EXPECT_EQ(port, View().ComboText(IDC_PORT));
        EXPECT_EQ("Connected", PaneText(ID_INDICATOR_CONNECTION));
    }
    const Screenshot shot("port-named-by-a-client");
}

TEST_F(AutomationTest, AWaitThatOverlapsARowFromTheWorkerEndsWithTheOperation)
{
    Ready();
    ASSERT_EQ(S_OK, script->Result(L"AutoShowGUI"));
    Pump(300);
    // Loftmere reports a row through the sink from the worker, in the middle
    // of the Program that the interface thread waits for.
    IDispatch* sink = &app->Sink();
    fakes->State().Set([sink](FakeLoftmereState& s) {
        s.hook = [sink](const std::string& call) {
            if (call == "Device.Program") {
                ScriptCaller(sink).Call(L"DoDisplayReport", {Text("Sink row"), Text("from the worker")});
            }
        };
    });
    EXPECT_EQ(S_OK, script->Result(L"AutoProgram"));
    EXPECT_TRUE(PumpUntil([&] { return HasRow("Sink row at ", "from the worker"); }));
}

// What a script is told of a checksum: the chip's sum for a match and a
// mismatch alike, and GetLastError telling one from the other; and of a file
// that changed and was loaded again before a Program or Checksum that passed.
TEST_F(AutomationTest, AScriptTellsAChecksumMatchFromAMismatchAndHearsOfAReload)
{
    Ready();
    fakes->State().Set([](FakeLoftmereState& s) { s.checksumValue = 0x1234; });
    EXPECT_EQ(0x1234, script->Result(L"AutoGetCheckSum"));
    EXPECT_EQ("Checksum 0x1234 matches HEX file", script->LastError());
    const std::string mismatch = "Mismatch with HEX file at 0x1111 and Device at 0x1234";
    fakes->State().Set([&](FakeLoftmereState& s) {
        s.checksum = E_FAIL;
        s.deviceLastError = mismatch;
    });
    EXPECT_EQ(0x1234, script->Result(L"AutoGetCheckSum")) << "the chip's sum, as for a match";
    EXPECT_EQ(mismatch, script->LastError());
    fakes->State().Set([](FakeLoftmereState& s) {
        s.checksum = S_OK;
        s.deviceLastError.clear();
    });

    const std::string note = "HEX file " + image + " changed since it was loaded and was loaded again";
    std::vector<unsigned char> flash = Pattern(4096);
    flash[0] ^= 0xFF;
    install.Write("gilder4k.hex", HexText(flash));
    EXPECT_EQ(S_OK, script->Result(L"AutoProgram"));
    EXPECT_EQ(note, script->LastError());
    flash[1] ^= 0xFF;
    install.Write("gilder4k.hex", HexText(flash));
    EXPECT_EQ(0x1234, script->Result(L"AutoGetCheckSum"));
    EXPECT_EQ(note + "; Checksum 0x1234 matches HEX file", script->LastError());
}

TEST_F(AutomationTest, AProgramLongerThanAnyWaitAnswersItsRealOutcome)
{
    Ready();
    // The chip takes its time: the answer waits for the end of the Program
    // and tells how it ended, never "failed" while the chip is being written.
    fakes->State().Set([](FakeLoftmereState& s) {
        s.hook = [](const std::string& call) {
            if (call == "Device.Program") {
                ::Sleep(1500);
            }
        };
    });
    EXPECT_EQ(S_OK, script->Result(L"AutoProgram"));
    EXPECT_EQ("", script->LastError());
    EXPECT_EQ(1, script->Result(L"IsBusy"));

    fakes->State().Set([](FakeLoftmereState& s) { s.verify = E_FAIL; });
    EXPECT_EQ(E_FAIL, script->Result(L"AutoProgram"))
        << "a slow failing Program answers its failure";
    EXPECT_NE(std::string::npos, script->LastError().find("Verify")) << script->LastError();
}

TEST_F(AutomationTest, AWaitCutShortByTheProgramEndingSaysTheChipIsStillBeingWritten)
{
    Ready();
    auto release =
        std::shared_ptr<void>(::CreateEventA(nullptr, TRUE, FALSE, nullptr), ::CloseHandle);
    const DWORD interfaceThread = ::GetCurrentThreadId();
    fakes->State().Set([release, interfaceThread](FakeLoftmereState& s) {
        s.hook = [release, interfaceThread](const std::string& call) {
            if (call == "Device.Program") {
                ::PostThreadMessageA(interfaceThread, WM_QUIT, 0, 0); // the program is asked to end
                ::WaitForSingleObject(release.get(), 10000);
            }
        };
    });
    EXPECT_EQ(E_FAIL, script->Result(L"AutoProgram"));
    const std::string reason = script->LastError();
    EXPECT_NE(std::string::npos, reason.find("still")) << reason;
    MSG msg;
    EXPECT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
        << "the end is passed on";
    ::SetEvent(release.get());
    EXPECT_TRUE(PumpUntil([&] { return script->Result(L"IsBusy") == 1; }));
}

// A script's request refused while the window's Program runs keeps its own
// reason after that Program has passed and emptied the status text: the
// script reads why it was refused, never the other activity's text.
TEST_F(AutomationTest, ARefusalKeepsItsOwnReasonWhenAnotherActivityEndsAfterIt)
{
    Ready();
    auto entered = std::shared_ptr<void>(::CreateEventA(nullptr, FALSE, FALSE, nullptr), ::CloseHandle);
    auto release = std::shared_ptr<void>(::CreateEventA(nullptr, FALSE, FALSE, nullptr), ::CloseHandle);
    fakes->State().Set([entered, release](FakeLoftmereState& s) {
        s.hook = [entered, release](const std::string& call) {
            if (call == "Device.Program") {
                ::SetEvent(entered.get());
                ::WaitForSingleObject(release.get(), 10000);
            }
        };
    });
    struct Refused {
        const wchar_t* method;
        std::optional<std::string> argument;
        long answer;
        std::string reason;
    };
    const std::string dump = install / "dump.txt";
    const std::vector<Refused> cases = {
        {L"AutoProgram", {}, E_FAIL, "Busy talking from a prior task"},
        {L"AutoVerify", {}, E_FAIL, "Busy"},
        {L"AutoRead", dump, E_FAIL, "Busy"},
        {L"SetHexFilePath", image, E_FAIL, "Busy"},
        {L"AutoGetCheckSum", {}, DocumentAutomation::kNoChecksum, "Busy"},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(winsupport::WideToUtf8(refused.method));
        ASSERT_EQ(S_OK, object->Document().PrecheckProgram()); // the window's F5
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered.get(), 10000));
        std::vector<VARIANT> arguments;
        if (refused.argument) {
            arguments.push_back(Text(*refused.argument));
        }
        EXPECT_EQ(refused.answer, script->Result(refused.method, std::move(arguments)));
        ::SetEvent(release.get());
        ASSERT_TRUE(PumpUntil([&] { return !object->Document().GetBusy(); }));
        ASSERT_EQ(CWyvelinDoc::kPass, object->Document().GetPassFail());
        ASSERT_EQ("", object->Document().GetStatusText()) << "the pass emptied the status text";
        EXPECT_EQ(refused.reason, script->LastError());
        EXPECT_EQ(1, script->Result(L"IsBusy"));
        EXPECT_EQ(refused.reason, script->LastError()) << "IsBusy leaves the reason alone";
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(dump.c_str()))
        << "the refused Read made no dump";
}

// A HEX file the worker refuses keeps its reason for the script, also when
// the window's next request empties the status text before the script asks.
TEST_F(AutomationTest, ARefusedHexFileKeepsItsReasonForTheScript)
{
    Ready();
    install.Write("broken.hex", "not a HEX file\r\n");
    const std::string broken = install / "broken.hex";
    EXPECT_EQ(E_FAIL, script->Result(L"SetHexFilePath", {Text(broken)}));
    const std::string reason = "Invalid HEX file " + broken + ": line 1:";
    object->Document().ShowRequestRow("Programming Requested", S_OK); // the window's next request
    ASSERT_EQ("", object->Document().GetStatusText());
    EXPECT_EQ(0u, script->LastError().find(reason)) << script->LastError();
    EXPECT_EQ(image, object->Document().GetHexPath()) << "the loaded file stays the active one";
}

// A checksum the chip did not give answers -1, which no 16-bit sum is, with
// its reason; every sum the chip gives, 0xFFFF too, answers as it is.
TEST_F(AutomationTest, AChecksumThatWasNotReadAnswersMinusOneWithItsReason)
{
    Ready();
    fakes->State().Set([](FakeLoftmereState& s) { s.checksumValue = 0xFFFF; });
    EXPECT_EQ(0xFFFF, script->Result(L"AutoGetCheckSum")) << "a chip's sum of 0xFFFF";
    fakes->State().Set([](FakeLoftmereState& s) {
        s.checksum = E_FAIL;
        s.checksumWrites = false;
        s.deviceLastError = "Checksum: the chip did not answer";
    });
    EXPECT_EQ(DocumentAutomation::kNoChecksum, script->Result(L"AutoGetCheckSum"));
    EXPECT_NE(std::string::npos, script->LastError().find("the chip did not answer"))
        << script->LastError();
}
