// Wyvelin.exe as a program: its command line (register, unregister, start
// for automation, a HEX file to load), the window a script asks for, which
// outlives the script's object, and the programmer on the simulated pod as a
// user sees it. Each case starts real processes on the virtual display.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include <commctrl.h>
#include <dbt.h>
#include <tlhelp32.h>

#include <winsupport/Bstr.h>
#include <winsupport/ComPtr.h>
#include <winsupport/Registry.h>
#include <winsupport/ScopeExit.h>
#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>
#include <winsupport/Variant.h>

#include <Loftmere.h>
#include <RegistrySettings.h>
#include <WyvelinResources.h>
#include <bitstreams/SimBitstreams.h>

#include "HeldProcess.h"
#include "Screenshot.h"
#include "SimulatedPodTest.h"
#include "SupervisoryKeyScope.h"
#include "TestFiles.h"
#include "WyvelinRemote.h"

namespace {

using namespace wyvelin_remote;

constexpr char kClassKey[] = "CLSID\\{8C1F2B7A-5D34-4E9B-A0C6-93E7D215F48B}";
constexpr CLSID kDocumentClass = {0x8C1F2B7A, 0x5D34, 0x4E9B, {0xA0, 0xC6, 0x93, 0xE7, 0xD2, 0x15, 0xF4, 0x8B}};

// The program under test, named by CTest as a host path.
std::string ProgramPath()
{
    const char* host = std::getenv("ZELM_WYVELIN_EXE");
    std::string path = host ? std::string("Z:") + host : std::string();
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

bool Registered()
{
    winsupport::UniqueRegKey server;
    winsupport::UniqueRegKey progId;
    return ::RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string(kClassKey) + "\\LocalServer32").c_str(), 0, KEY_READ,
                           server.Put()) == ERROR_SUCCESS &&
           ::RegOpenKeyExA(HKEY_CLASSES_ROOT, "Wyvelin.Document\\CLSID", 0, KEY_READ, progId.Put()) == ERROR_SUCCESS;
}

// One run of the program; ended when the object goes.
class Program {
public:
    explicit Program(const std::string& arguments)
    {
        std::string line = "\"" + ProgramPath() + "\" " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        started_ = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
        if (started_) {
            process_.Reset(info.hProcess);
            ::CloseHandle(info.hThread);
            id_ = info.dwProcessId;
        }
    }
    ~Program()
    {
        if (started_ && Running()) {
            ::TerminateProcess(process_.Get(), 1);
            ::WaitForSingleObject(process_.Get(), 10000);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return started_; }
    DWORD Id() const { return id_; }
    bool Running() const { return ::WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT; }
    bool Ends(DWORD timeoutMs = 30000) const { return ::WaitForSingleObject(process_.Get(), timeoutMs) == WAIT_OBJECT_0; }
    HWND Window(DWORD timeoutMs = 30000) const
    {
        HWND window = nullptr;
        WaitFor([&] { return (window = MainWindowOf(id_)) != nullptr; }, timeoutMs);
        return window;
    }

private:
    bool started_ = false;
    winsupport::UniqueKernelHandle process_;
    DWORD id_ = 0;
};

// Calls a member of a dispatch interface by name, with its arguments in the
// order a script writes them, each by reference as a script passes its
// variables (so that out arguments come back).
HRESULT CallByName(IDispatch* object, const wchar_t* name, VARIANT& result,
                   const std::vector<VARIANT*>& arguments = {}, EXCEPINFO* exception = nullptr)
{
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<VARIANT> byReference(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        VARIANT& slot = byReference[arguments.size() - 1 - i]; // last argument first
        ::VariantInit(&slot);
        slot.vt = VT_BYREF | VT_VARIANT;
        slot.pvarVal = arguments[i];
    }
    DISPPARAMS params{byReference.data(), nullptr, static_cast<UINT>(byReference.size()), 0};
    ::VariantInit(&result);
    return object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, exception, nullptr);
}

// The apartment that serves the object behind a proxy: the object exporter
// id of the standard object reference that marshaling the proxy writes (the
// signature, flags and interface id, then the reference's flags, its count of
// references and the id).
unsigned long long ServingApartment(IUnknown* proxy)
{
    winsupport::ComPtr<IStream> stream;
    if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Put())) ||
        FAILED(::CoMarshalInterface(stream.Get(), IID_IUnknown, proxy, MSHCTX_LOCAL, nullptr,
                                    MSHLFLAGS_NORMAL))) {
        return 0;
    }
    const LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    unsigned char reference[40] = {};
    ULONG read = 0;
    stream->Read(reference, sizeof reference, &read);
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    ::CoReleaseMarshalData(stream.Get());
    unsigned long long exporter = 0;
    std::memcpy(&exporter, reference + 32, sizeof exporter);
    return read == sizeof reference ? exporter : 0;
}

// The process of the "Wyvelin.Document" a client activates now, with that object.
DWORD ActivateDocument(winsupport::ComPtr<IDispatch>& object)
{
    const auto before = WyvelinProcesses();
    if (FAILED(::CoCreateInstance(kDocumentClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                  object.PutVoid()))) {
        return 0;
    }
    for (const DWORD id : WyvelinProcesses()) {
        if (!before.count(id)) {
            return id;
        }
    }
    return 0;
}

bool LoftmereServesItsClasses()
{
    CLSID port{};
    IUnknown* object = nullptr;
    if (FAILED(::CLSIDFromProgID(L"Loftmere.ProgrammerPort", &port)) ||
        FAILED(::CoCreateInstance(port, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)))) {
        return false;
    }
    object->Release();
    return true;
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ProgramPath().empty()) << "ZELM_WYVELIN_EXE names the program";
        ::OleInitialize(nullptr);
    }
    void TearDown() override
    {
        // Whatever happens above, the tests that follow find the program registered.
        if (!Registered()) {
            Program("/r").Ends();
        }
        ::OleUninitialize();
    }
};

} // namespace

TEST_F(ProcessTest, CommandLineRegistersUnregistersAndStartsForAutomationWithoutAWindow)
{
    {
        Program unregister("/unregserver");
        ASSERT_TRUE(unregister.Ends()) << "\"/unregserver\" exits";
    }
    EXPECT_FALSE(Registered()) << "\"/unregserver\" removes the registration";

    {
        Program embedded("/Embedding");
        ASSERT_TRUE(embedded.Started());
        ::Sleep(2000);
        EXPECT_TRUE(embedded.Running()) << "it waits for its client";
        EXPECT_EQ(nullptr, MainWindowOf(embedded.Id())) << "no window";
        EXPECT_FALSE(Registered()) << "\"/Embedding\" registers nothing";
        // Its client comes and goes; the program ends with it (a program
        // killed here would leave its class object behind in COM).
        IDispatch* raw = nullptr;
        ASSERT_EQ(S_OK, ::CoCreateInstance(kDocumentClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                           reinterpret_cast<void**>(&raw)));
        raw->Release();
        EXPECT_TRUE(embedded.Ends()) << "releasing its object ends the program";
    }

    {
        Program registerOnly("/r");
        ASSERT_TRUE(registerOnly.Ends()) << "\"/r\" exits";
        EXPECT_EQ(nullptr, MainWindowOf(registerOnly.Id()));
    }
    ASSERT_TRUE(Registered()) << "\"/r\" registers";
    const auto server = winsupport::OpenRegKey(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\LocalServer32");
    const auto path = winsupport::ReadRegString(server.Get(), "");
    ASSERT_TRUE(path.has_value());
    EXPECT_NE(std::string::npos, path->find(ProgramPath())) << *path;
}

// A program that starts removes the copies of HEX files that killed programs
// left in the temporary folder, and no copy of a program still running.
TEST_F(ProcessTest, AStartRemovesTheHexFileCopiesThatKilledProgramsLeft)
{
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + "ZelmStartTemp" + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryA(folder.c_str(), nullptr);
    HeldProcess running;
    HeldProcess killed;
    ASSERT_TRUE(running && killed);
    const std::string left = folder + "\\Wyvelin image " + killed.Tag() + "-1.hex";
    const std::string kept = folder + "\\Wyvelin image " + running.Tag() + "-1.hex";
    killed.Kill();
    const winsupport::ScopeExit cleanUp([&] {
        ::DeleteFileA(left.c_str());
        ::DeleteFileA(kept.c_str());
        ::RemoveDirectoryA(folder.c_str());
    });
    for (const std::string& path : {left, kept}) {
        winsupport::UniqueFileHandle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file) << path;
    }
    {
        // The program finds its temporary folder where this one sets it.
        const TemporaryFolderScope temporary(winsupport::Utf8ToWide(folder));
        Program start("/r");
        ASSERT_TRUE(start.Ends());
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(left.c_str())) << "a killed program's copy";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(kept.c_str())) << "a running program's copy";
}

TEST_F(ProcessTest, AHexFileLastOnTheCommandLineIsLoadedAndNamesTheWindow)
{
    const std::string install = RegistrySettings::GetInstallFolder();
    ASSERT_FALSE(install.empty()) << "the wyvelin_install fixture names the install folder";
    const std::string image = install + "\\Samples\\QM7A104.hex";
    {
        Program program("\"" + image + "\"");
        const HWND window = program.Window();
        ASSERT_NE(nullptr, window);
        EXPECT_TRUE(WaitFor([&] { return TextOf(window) == image + " - Zelm Programmer"; })) << TextOf(window);
        const Screenshot shot("hex-on-the-command-line");
        ::PostMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(program.Ends()) << "closing the window ends the program";
    }
    {
        Program program("\"" + image + "\" /f");
        const HWND window = program.Window();
        ASSERT_NE(nullptr, window);
        ::Sleep(500);
        EXPECT_EQ("Zelm Programmer", TextOf(window)) << "a flag after the file keeps it from loading";
        ::PostMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(program.Ends());
    }
}

TEST_F(ProcessTest, AWindowAScriptAsksForOutlivesItsObjectAndClosingItEndsTheProgram)
{
    winsupport::ComPtr<IDispatch> object;
    const DWORD server = ActivateDocument(object);
    ASSERT_NE(0u, server);
    EXPECT_EQ(nullptr, MainWindowOf(server)) << "an activated object has no window";

    VARIANT result;
    ASSERT_EQ(S_OK, CallByName(object.Get(), L"AutoShowGUI", result));
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (window = MainWindowOf(server)) != nullptr; }));
    EXPECT_EQ("Zelm Programmer", TextOf(window));

    object.Reset();
    ::Sleep(1500);
    winsupport::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, server));
    ASSERT_TRUE(process);
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(process.Get(), 0)) << "the window keeps the program running";
    EXPECT_TRUE(::IsWindowVisible(window));
    const Screenshot shot("automation-window-after-release");

    ::PostMessageA(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 30000)) << "closing the window ends the program";
}

TEST_F(ProcessTest, OnTheSimulatedPodTheWindowConnectsProgramsAndShowsEachVerdict)
{
    ASSERT_TRUE(LoftmereServesItsClasses())
        << "Loftmere is registered by the com_servers fixture, yet its classes cannot be created";
    const std::string install = RegistrySettings::GetInstallFolder();
    ASSERT_FALSE(install.empty()) << "the wyvelin_install fixture names the install folder";
    portkit::SimulationSettings settings;
    settings.chip.preset = "F0-4K"; // the QM7A104
    const portkit::SimulationScope simulation(settings);
    const simtest::BitstreamKeyScope bitstreamKey(std::string(zelmsim::kTestBitstreamKey));
    const simtest::SupervisoryKeyScope supervisoryKeys;
    const auto stored = winsupport::CreateRegKey(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey);
    winsupport::WriteRegString(stored.Get(), "PORT", "LPT1");
    winsupport::WriteRegString(stored.Get(), "DEVICE_FAMILY", "QM7A Gilder family");
    winsupport::WriteRegString(stored.Get(), "DEVICE", "QM7A104");

    const std::string image = install + "\\Samples\\QM7A104.hex";
    Program program("\"" + image + "\"");
    const HWND frame = program.Window();
    ASSERT_NE(nullptr, frame);
    const RemoteWindow window(program.Id(), frame);
    constexpr int kVerdict = 2;
    constexpr int kConnection = 4;
    const bool isConnected =
        WaitFor([&] { return window.HasRow("Successful port connection for LPT1 at "); }, 60000);
    ::Sleep(500); // the status bar follows at idle
    const Screenshot connected("simulated-pod-connected");
    ASSERT_TRUE(isConnected);
    EXPECT_TRUE(window.HasRow("Device Family set to QM7A Gilder family"));
    EXPECT_TRUE(window.HasRow("Device set to QM7A104", "4096 FLASH bytes "));
    EXPECT_TRUE(window.HasRow("ProgrammerPort::OpenPort at ", "LPT1"));
    EXPECT_TRUE(window.HasRow("Active HEX file set to " + image));
    EXPECT_EQ(ColourText(RGB(0, 255, 0)), ColourText(connected.Dominant(window.PaneRect(kConnection))));

    ::PostMessageA(frame, WM_COMMAND, ID_PROGRAM, 0);
    ASSERT_TRUE(WaitFor([&] { return window.HasRow("Programming Succeeded at ") || window.HasRow("Programming Failed at "); },
                        120000));
    ::Sleep(500);
    const Screenshot passed("simulated-pod-program-passed");
    EXPECT_TRUE(window.HasRow("Programming Succeeded at "));
    EXPECT_EQ(ColourText(RGB(0, 255, 0)), ColourText(passed.Dominant(window.PaneRect(kVerdict))));

    // The chip now fails every supervisory call.
    const auto knobs = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
    winsupport::WriteRegDword(knobs.Get(), portkit::kKnobChipErrorByte, 5);
    ::PostMessageA(frame, WM_COMMAND, ID_PROGRAM, 0);
    // Its verdict row (failed, or terminated by the failing step) goes on top.
    const bool hasFailed = WaitFor(
        [&] {
            const std::string top = window.Rows().empty() ? std::string() : window.Rows()[0].first;
            return top.rfind("Programming Failed at ", 0) == 0 || top.rfind("Programming Terminated at ", 0) == 0;
        },
        60000);
    ::Sleep(500);
    const Screenshot failed("simulated-pod-program-failed");
    ASSERT_TRUE(hasFailed);
    EXPECT_EQ(ColourText(RGB(255, 0, 0)), ColourText(failed.Dominant(window.PaneRect(kVerdict))));

    ::PostMessageA(frame, WM_CLOSE, 0, 0);
    EXPECT_TRUE(program.Ends());
}

// A pod that falls silent while the window holds its connection: the poll
// finds it, the pane turns red, and a row under "Port connection lost" says
// why, on the parallel-port pod and on a simulated USB pod.
TEST_F(ProcessTest, APodThatFallsSilentEndsTheConnectionWithItsReason)
{
    ASSERT_TRUE(LoftmereServesItsClasses());
    struct Case {
        const char* port;
        const char* knob;
    };
    for (const Case c : {Case{"LPT1", portkit::kKnobSilentAfterBytes}, Case{"USB/AB12", "USB_SILENT"}}) {
        SCOPED_TRACE(c.port);
        portkit::SimulationSettings settings;
        settings.chip.preset = "F0-4K";
        const portkit::SimulationScope simulation(settings);
        const simtest::BitstreamKeyScope bitstreamKey(std::string(zelmsim::kTestBitstreamKey));
        const simtest::SupervisoryKeyScope supervisoryKeys;
        const auto knobs = winsupport::CreateRegKey(HKEY_CURRENT_USER, portkit::kSimulationKey);
        winsupport::WriteRegString(knobs.Get(), "USB_PODS", "F105:AB12");
        const auto stored = winsupport::CreateRegKey(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey);
        winsupport::WriteRegString(stored.Get(), "PORT", c.port);

        Program program("");
        const HWND frame = program.Window();
        ASSERT_NE(nullptr, frame);
        const RemoteWindow window(program.Id(), frame);
        ASSERT_TRUE(WaitFor(
            [&] { return window.HasRow("Successful port connection for " + std::string(c.port) + " at "); },
            60000));
        winsupport::WriteRegDword(knobs.Get(), c.knob, c.knob == std::string("USB_SILENT") ? 1 : 0);
        const bool hasEnded = WaitFor(
            [&] { return window.HasRow("Port connection lost for " + std::string(c.port) + " at "); }, 60000);
        ::Sleep(500); // the status bar follows at idle
        const Screenshot silent(std::string("silent-pod-") + (c.port[0] == 'L' ? "lpt" : "usb"));
        EXPECT_TRUE(hasEnded) << ::testing::PrintToString(window.Rows());
        bool reason = false;
        for (const auto& [action, result] : window.Rows()) {
            reason = reason || result.rfind("Connection to " + std::string(c.port) + " ended: ", 0) == 0;
        }
        EXPECT_TRUE(reason) << "the row under it says why";
        EXPECT_EQ(ColourText(RGB(255, 0, 0)), ColourText(silent.Dominant(window.PaneRect(4))));
        ::PostMessageA(frame, WM_CLOSE, 0, 0);
        EXPECT_TRUE(program.Ends());
        ::RegDeleteValueA(knobs.Get(), c.knob);
        ::RegDeleteValueA(knobs.Get(), "USB_PODS");
    }
}

TEST_F(ProcessTest, AWindowedStartRepairsARegistrationThatNamesAnotherProgram)
{
    {
        const auto server =
            winsupport::CreateRegKey(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\LocalServer32");
        ASSERT_TRUE(
            winsupport::WriteRegString(server.Get(), nullptr, "\"C:\\Old Place\\Wyvelin.exe\""));
    }
    {
        Program program("");
        const HWND window = program.Window();
        ASSERT_NE(nullptr, window);
        ::PostMessageA(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(program.Ends());
    }
    const auto server =
        winsupport::OpenRegKey(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\LocalServer32");
    const auto path = winsupport::ReadRegString(server.Get(), "");
    ASSERT_TRUE(path.has_value());
    EXPECT_NE(std::string::npos, path->find(ProgramPath()))
        << "the server is this program again: " << *path;
}

TEST_F(ProcessTest, DuringAProgramOfThe32KChipWithRealChipTimeTheWindowAnswers)
{
    ASSERT_TRUE(LoftmereServesItsClasses());
    const std::string install = RegistrySettings::GetInstallFolder();
    ASSERT_FALSE(install.empty()) << "the wyvelin_install fixture names the install folder";
    portkit::SimulationSettings settings;
    settings.chip.preset = "32K"; // the QM7B32, four banks
    settings.chip.faults.realTimePercent = 50;
    const portkit::SimulationScope simulation(settings);
    const simtest::BitstreamKeyScope bitstreamKey(std::string(zelmsim::kTestBitstreamKey));
    const simtest::SupervisoryKeyScope supervisoryKeys;
    const auto stored = winsupport::CreateRegKey(HKEY_CURRENT_USER, RegistrySettings::kSettingsKey);
    winsupport::WriteRegString(stored.Get(), "PORT", "LPT1");
    winsupport::WriteRegString(stored.Get(), "DEVICE_FAMILY", "QM7B Fenwick family");
    winsupport::WriteRegString(stored.Get(), "DEVICE", "QM7B32");

    const std::string image = install + "\\Samples\\QM7B32.hex";
    Program program("\"" + image + "\"");
    const HWND frame = program.Window();
    ASSERT_NE(nullptr, frame);
    const RemoteWindow window(program.Id(), frame);
    ASSERT_TRUE(
        WaitFor([&] { return window.HasRow("Successful port connection for LPT1 at "); }, 60000));
    // The worker loads the image after it connects: F5 before that is refused as busy.
    ASSERT_TRUE(WaitFor([&] { return window.HasRow("Active HEX file set to " + image); }, 60000));
    const auto ended = [&] {
        return window.HasRow("Programming Succeeded at ") ||
               window.HasRow("Programming Failed at ") ||
               window.HasRow("Programming Terminated at ");
    };
    ::PostMessageA(frame, WM_COMMAND, ID_PROGRAM, 0);
    ASSERT_TRUE(WaitFor([&] { return window.HasRow("Programming Requested at "); }));
    // A pod arrives meanwhile: the form asks for the port list.
    const HWND form = ::FindWindowExA(frame, nullptr, "#32770", nullptr);
    ASSERT_NE(nullptr, form);
    std::thread arrival([form] {
        const std::string name = "\\\\?\\usb#vid_a7c3&pid_f105#x#{9c2e5a12}";
        std::vector<char> bytes(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + name.size() + 1, '\0');
        auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(bytes.data());
        header->dbcc_size = static_cast<DWORD>(bytes.size());
        header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        std::memcpy(header->dbcc_name, name.c_str(), name.size() + 1);
        ::SendMessageA(form, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                       reinterpret_cast<LPARAM>(bytes.data()));
    });
    // Another thread asks the window every 100 ms whether it answers, as the
    // system does before it calls a window hung; this one watches the rows. An
    // interface thread that ran the Program itself would answer once, at its
    // end; one that only waits for the worker answers all along.
    std::atomic<bool> finished{false};
    std::atomic<int> asked{0};
    std::atomic<int> answeredDuring{0};
    std::atomic<int> hung{0};
    std::atomic<unsigned long long> slowest{0};
    std::thread ping([&] {
        while (!finished) {
            const ULONGLONG start = ::GetTickCount64();
            DWORD_PTR result = 0;
            // The bound only tells a hung window from a slow machine.
            if (!::SendMessageTimeoutA(frame, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &result)) {
                ++hung;
            } else if (!finished) {
                ++answeredDuring;
            }
            slowest = std::max<unsigned long long>(slowest, ::GetTickCount64() - start);
            ++asked;
            ::Sleep(100);
        }
    });
    WaitFor(ended, 240000);
    finished = true;
    ping.join();
    const Screenshot shot("32k-program-responsive");
    arrival.join();
    ASSERT_TRUE(ended());
    std::printf("asked %d times during the Program, slowest answer %llu ms\n", asked.load(),
                slowest.load());
    EXPECT_GT(asked.load(), 10) << "the Program took real chip time";
    EXPECT_EQ(0, hung.load()) << "the window stopped answering";
    EXPECT_GE(answeredDuring.load(), 5) << "the window answered only once the Program ended";
    EXPECT_TRUE(window.HasRow("Programming Succeeded at "))
        << ::testing::PrintToString(window.Rows());
    ::PostMessageA(frame, WM_CLOSE, 0, 0);
    EXPECT_TRUE(program.Ends());
}

// A client calls an object it was handed (a chip erase on the ProgramDevice)
// while the pod link holds the call: meanwhile the window answers, and the
// call is held on a thread that is not the window's. Another process's calls
// on such objects never run on the window's thread, where one would hold the
// window for the whole operation: the objects are served by an apartment
// other than the document's.
TEST_F(ProcessTest, ACallOnAnObjectHandedToAClientLeavesTheWindowAnswering)
{
    ASSERT_TRUE(LoftmereServesItsClasses());
    const simtest::TempFolder scratch;
    portkit::SimulationSettings settings;
    settings.chip.preset = "F0-4K";
    // The erase takes five times the chip's time: seconds in which the test
    // sees it running before it holds the link.
    settings.chip.faults.realTimePercent = 500;
    settings.logFile = scratch.Path() + "\\pods.log";
    portkit::SimulationScope simulation(settings);
    const simtest::BitstreamKeyScope bitstreamKey(std::string(zelmsim::kTestBitstreamKey));
    const simtest::SupervisoryKeyScope supervisoryKeys;

    winsupport::ComPtr<IDispatch> document;
    const DWORD server = ActivateDocument(document);
    ASSERT_NE(0u, server);
    VARIANT result;
    ASSERT_EQ(S_OK, CallByName(document.Get(), L"AutoShowGUI", result));
    HWND frame = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (frame = MainWindowOf(server)) != nullptr; }));
    const auto closeProgram = winsupport::ScopeExit([&] {
        document.Reset();
        ::PostMessageA(frame, WM_CLOSE, 0, 0);
        winsupport::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, server));
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 30000)) << "the program ends";
    });
    VARIANT port;
    ::VariantInit(&port);
    port.vt = VT_BSTR;
    port.bstrVal = winsupport::Bstr::FromText("LPT1");
    ASSERT_EQ(S_OK, CallByName(document.Get(), L"AutoSetPortName", result, {&port}));
    ::VariantClear(&port);
    ASSERT_EQ(S_OK, result.lVal);
    VARIANT device;
    ::VariantInit(&device);
    ASSERT_EQ(S_OK, CallByName(document.Get(), L"GetProgramDevice", result, {&device}));
    ASSERT_EQ(S_OK, result.lVal);
    ASSERT_EQ(VT_DISPATCH, device.vt);
    const auto deviceGoes = winsupport::ScopeExit([&] { ::VariantClear(&device); });
    EXPECT_NE(ServingApartment(document.Get()), ServingApartment(device.pdispVal))
        << "the object handed out is served in the document's apartment, the window's";
    // The client readies the chip through the objects: acquired and calibrated.
    VARIANT programmer;
    ::VariantInit(&programmer);
    ASSERT_EQ(S_OK, CallByName(document.Get(), L"GetProgrammer", result, {&programmer}));
    ASSERT_EQ(VT_DISPATCH, programmer.vt);
    const auto programmerGoes = winsupport::ScopeExit([&] { ::VariantClear(&programmer); });
    VARIANT chipType;
    ::VariantInit(&chipType);
    chipType.vt = VT_BSTR;
    chipType.bstrVal = winsupport::Bstr::FromText("GILDER");
    ASSERT_EQ(S_OK, CallByName(programmer.pdispVal, L"SetChipType", result, {&chipType}));
    ::VariantClear(&chipType);
    ASSERT_EQ(S_OK, CallByName(programmer.pdispVal, L"AcquireChip", result));
    ASSERT_EQ(S_OK, CallByName(device.pdispVal, L"Calibrate", result));

    // The erase is a second thread's of the client; once it runs on the
    // chip, the link holds it.
    IStream* stream = nullptr;
    ASSERT_EQ(S_OK,
              ::CoMarshalInterThreadInterfaceInStream(IID_IDispatch, device.pdispVal, &stream));
    std::atomic<bool> returned{false};
    std::thread eraser([stream, &returned] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        winsupport::ComPtr<IDispatch> erasing;
        if (SUCCEEDED(::CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, erasing.PutVoid()))) {
            VARIANT erased;
            CallByName(erasing.Get(), L"Erase", erased);
        }
        erasing.Reset();
        returned = true;
        ::CoUninitialize();
    });
    const auto releaseLink = winsupport::ScopeExit([&] {
        settings.kit.holdRoutines = false;
        simulation.Update(settings);
        eraser.join();
    });
    // The erase has reached the chip (function 0x05): from here on the
    // client's Erase holds the pod link, and the window's poll sends nothing.
    const bool erasing = WaitFor(
        [&] {
            return returned.load() ||
                   !portkit::ReadLogFile(settings.logFile, "call started function 0x05").empty();
        },
        60000);
    ASSERT_TRUE(erasing && !returned.load()) << "the client's erase never ran on the chip";
    settings.kit.holdRoutines = true;
    simulation.Update(settings);
    const auto heldLines = [&] { return portkit::ReadLogFile(settings.logFile, "routine held"); };
    ASSERT_TRUE(WaitFor([&] { return !heldLines().empty(); })) << "the link holds a call";
    DWORD_PTR answer = 0;
    const bool answered =
        ::SendMessageTimeoutA(frame, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &answer) != 0;
    EXPECT_FALSE(returned.load()) << "the erase ended before the window was asked";
    EXPECT_TRUE(answered) << "the window stopped answering while a client's call on an object it "
                             "was handed was held";
    const std::string windowThread =
        " on thread " + std::to_string(::GetWindowThreadProcessId(frame, nullptr));
    for (const std::string& line : heldLines()) {
        EXPECT_FALSE(line.ends_with(windowThread)) << "the window's thread ran a call: " << line;
    }
}

// What a call gave back, as text to compare: its code and each value it
// wrote (a text, a number, an array's type and bytes, or an object by its
// identity, which both routes reach through this process's one proxy).
std::string Shown(const VARIANT& value)
{
    switch (value.vt) {
    case VT_EMPTY:
        return "nothing";
    case VT_BSTR:
        return "text \"" + winsupport::Bstr::ToText(value.bstrVal) + "\"";
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        winsupport::ComPtr<IUnknown> identity;
        if (!value.punkVal || FAILED(value.punkVal->QueryInterface(IID_IUnknown, identity.PutVoid()))) {
            return "no object";
        }
        char text[32];
        std::snprintf(text, sizeof text, "object %p", static_cast<void*>(identity.Get()));
        return text;
    }
    default:
        break;
    }
    if (value.vt & VT_ARRAY) {
        SAFEARRAY* array = value.parray;
        if (!array || ::SafeArrayGetDim(array) != 1) {
            return "odd array";
        }
        std::string text = "array " + std::to_string(value.vt & VT_TYPEMASK) + ":";
        if ((value.vt & VT_TYPEMASK) == VT_BSTR) {
            for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
                text += " \"" + winsupport::Bstr::ToText(static_cast<BSTR*>(array->pvData)[i]) + "\"";
            }
            return text;
        }
        const size_t size = array->rgsabound[0].cElements * array->cbElements;
        for (size_t i = 0; i < size; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", static_cast<const unsigned char*>(array->pvData)[i]);
            text += byte;
        }
        return text;
    }
    VARIANT number;
    ::VariantInit(&number);
    if (FAILED(::VariantChangeType(&number, const_cast<VARIANT*>(&value), 0, VT_I4))) {
        return "type " + std::to_string(value.vt);
    }
    return "number " + std::to_string(number.lVal);
}

std::string CodeText(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// One getter: its name, its arguments in order (a number passed in, or an
// out value: nullopt), and the same call through the object's own interface,
// which puts each out value in the VARIANTs it is given, in order.
struct Getter {
    const wchar_t* name;
    std::vector<std::optional<long>> arguments;
    std::function<HRESULT(std::vector<winsupport::Variant>&)> call;
};

// The call through the interface: its code, and its out values when it
// succeeds (a failed call's are not compared: Invoke writes none back). The
// caller keeps `values`, so that an object answered stays the one shown.
std::string ThroughInterface(const Getter& getter, std::vector<winsupport::Variant>& values)
{
    values = std::vector<winsupport::Variant>(static_cast<size_t>(
        std::count(getter.arguments.begin(), getter.arguments.end(), std::nullopt)));
    const HRESULT hr = getter.call(values);
    std::string text = CodeText(hr);
    for (const winsupport::Variant& value : values) {
        text += SUCCEEDED(hr) ? ", " + Shown(*value.Get()) : std::string();
    }
    return text;
}

// The same late-bound, as a script calls it: out values by reference.
std::string ThroughDispatch(IDispatch* object, const Getter& getter,
                            std::vector<winsupport::Variant>& slots)
{
    slots = std::vector<winsupport::Variant>(getter.arguments.size());
    std::vector<VARIANT*> arguments;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (getter.arguments[i]) {
            slots[i]->vt = VT_I4;
            slots[i]->lVal = *getter.arguments[i];
        }
        arguments.push_back(slots[i].Get());
    }
    winsupport::Variant result;
    EXCEPINFO exception{};
    HRESULT hr = CallByName(object, getter.name, *result.Get(), arguments, &exception);
    if (hr == DISP_E_EXCEPTION) {
        hr = exception.scode;
    }
    ::SysFreeString(exception.bstrSource);
    ::SysFreeString(exception.bstrDescription);
    ::SysFreeString(exception.bstrHelpFile);
    std::string text = CodeText(hr);
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!getter.arguments[i] && SUCCEEDED(hr)) {
            text += ", " + Shown(*slots[i].Get());
        }
    }
    return text;
}

// A BSTR, a long or an object written by a getter, in the VARIANT it shows in.
void PutText(winsupport::Variant& slot, BSTR text)
{
    slot->vt = VT_BSTR;
    slot->bstrVal = text;
}
void PutNumber(winsupport::Variant& slot, long number)
{
    slot->vt = VT_I4;
    slot->lVal = number;
}
void PutObject(winsupport::Variant& slot, IUnknown* object)
{
    slot->vt = VT_UNKNOWN;
    slot->punkVal = object;
}

// A client in another process takes the document's ProgramDevice and
// Programmer, and the ProgramDevice's port and Deviceops, and calls every getter of
// their four interfaces through the interfaces themselves: each gives back
// what the same call gives a late-bound caller (texts, numbers, arrays,
// objects), not a success with nothing in it.
TEST_F(ProcessTest, TheObjectsHandedOutAnswerThroughTheirOwnInterfacesAsLateBound)
{
    ASSERT_TRUE(LoftmereServesItsClasses());
    portkit::SimulationSettings settings;
    settings.chip.preset = "F0-4K";
    const portkit::SimulationScope simulation(settings);
    const simtest::BitstreamKeyScope bitstreamKey(std::string(zelmsim::kTestBitstreamKey));
    const simtest::SupervisoryKeyScope supervisoryKeys;

    winsupport::ComPtr<IDispatch> document;
    const DWORD server = ActivateDocument(document);
    ASSERT_NE(0u, server);
    const auto programEnds = winsupport::ScopeExit([&] {
        document.Reset();
        winsupport::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, server));
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 30000)) << "the program ends";
    });
    winsupport::Variant result;
    winsupport::Variant port;
    port->vt = VT_BSTR;
    port->bstrVal = winsupport::Bstr::FromText("LPT1");
    ASSERT_EQ(S_OK, CallByName(document.Get(), L"AutoSetPortName", *result.Get(), {port.Get()}));
    ASSERT_EQ(S_OK, result->lVal);

    // The objects, late-bound as handed out and through their own interfaces.
    const auto handedOut = [&](const wchar_t* getter, winsupport::ComPtr<IDispatch>& object) {
        winsupport::Variant out;
        winsupport::Variant answer;
        ASSERT_EQ(S_OK, CallByName(document.Get(), getter, *answer.Get(), {out.Get()}));
        ASSERT_EQ(VT_DISPATCH, out->vt);
        object = winsupport::ComPtr<IDispatch>(out->pdispVal);
    };
    winsupport::ComPtr<IDispatch> deviceDispatch, programmerDispatch, portDispatch, deviceopsDispatch;
    handedOut(L"GetProgramDevice", deviceDispatch);
    handedOut(L"GetProgrammer", programmerDispatch);
    winsupport::ComPtr<IProgramDevice> device;
    winsupport::ComPtr<IProgrammer> programmer;
    winsupport::ComPtr<IProgrammerPort> programPort;
    winsupport::ComPtr<IDeviceops> deviceops;
    ASSERT_EQ(S_OK, winsupport::QueryTo(deviceDispatch.Get(), device));
    ASSERT_EQ(S_OK, winsupport::QueryTo(programmerDispatch.Get(), programmer));
    // The port object and the Deviceops, as the ProgramDevice hands them out
    // ("GetProgramPort" hands out the pod link, whose interface is its own).
    {
        winsupport::ComPtr<IUnknown> wired;
        ASSERT_EQ(S_OK, device->GetPort(wired.Put()));
        ASSERT_EQ(S_OK, winsupport::QueryTo(wired.Get(), programPort));
        ASSERT_EQ(S_OK, winsupport::QueryTo(wired.Get(), portDispatch));
        ASSERT_EQ(S_OK, device->GetDeviceops(wired.Put()));
        ASSERT_EQ(S_OK, winsupport::QueryTo(wired.Get(), deviceops));
        ASSERT_EQ(S_OK, winsupport::QueryTo(wired.Get(), deviceopsDispatch));
    }
    // A chip to read: acquired, so that the id and the flash come back.
    ASSERT_EQ(S_OK, programmer->AcquireChip());

    const auto text = [](auto&& get) {
        return [get](std::vector<winsupport::Variant>& out) {
            BSTR value = nullptr;
            const HRESULT hr = get(&value);
            PutText(out[0], value);
            return hr;
        };
    };
    const auto number = [](auto&& get) {
        return [get](std::vector<winsupport::Variant>& out) {
            LONG value = -12345; // a getter that writes nothing shows this
            const HRESULT hr = get(&value);
            PutNumber(out[0], value);
            return hr;
        };
    };
    const auto object = [](auto&& get) {
        return [get](std::vector<winsupport::Variant>& out) {
            IUnknown* value = nullptr;
            const HRESULT hr = get(&value);
            PutObject(out[0], value);
            return hr;
        };
    };
    const auto variant = [](auto&& get) {
        return [get](std::vector<winsupport::Variant>& out) { return get(out[0].Get()); };
    };
    const std::optional<long> out;
    IProgramDevice* d = device.Get();
    IProgrammer* p = programmer.Get();
    IProgrammerPort* pp = programPort.Get();
    IDeviceops* o = deviceops.Get();
    struct Object {
        const char* name;
        IDispatch* dispatch;
        IDispatch* own; // the interface itself, whose first methods are IDispatch's
        std::vector<Getter> getters;
    };
    const std::vector<Object> objects = {
        {"ProgramDevice", deviceDispatch.Get(), d,
         {
             {L"ReadSiliconId", {out}, text([d](BSTR* v) { return d->ReadSiliconId(v); })},
             {L"Checksum", {0, out}, number([d](LONG* v) { return d->Checksum(0, v); })},
             {L"GetLastError", {out}, text([d](BSTR* v) { return d->GetLastError(v); })},
             {L"GetPort", {out}, object([d](IUnknown** v) { return d->GetPort(v); })},
             {L"ReadProgram", {0, 1, out, out},
              [d](std::vector<winsupport::Variant>& v) { return d->ReadProgram(0, 1, v[0].Get(), v[1].Get()); }},
             {L"GetPower", {out}, number([d](LONG* v) { return d->GetPower(v); })},
             {L"GetDeviceops", {out}, object([d](IUnknown** v) { return d->GetDeviceops(v); })},
             {L"GetProgrammer", {out}, object([d](IUnknown** v) { return d->GetProgrammer(v); })},
         }},
        {"Programmer", programmerDispatch.Get(), p,
         {
             {L"GetProgrammerVersion", {out}, text([p](BSTR* v) { return p->GetProgrammerVersion(v); })},
             {L"GetLastError", {out}, text([p](BSTR* v) { return p->GetLastError(v); })},
             {L"GetPort", {out}, object([p](IUnknown** v) { return p->GetPort(v); })},
             {L"GetAcquireMode", {out}, text([p](BSTR* v) { return p->GetAcquireMode(v); })},
             {L"GetChipType", {out}, text([p](BSTR* v) { return p->GetChipType(v); })},
             {L"GetProgramButtonState", {out}, number([p](LONG* v) { return p->GetProgramButtonState(v); })},
             {L"GetPower", {out}, number([p](LONG* v) { return p->GetPower(v); })},
             {L"GetProgrammerCapabilities", {out},
              variant([p](VARIANT* v) { return p->GetProgrammerCapabilities(v); })},
         }},
        {"ProgrammerPort", portDispatch.Get(), pp,
         {
             {L"GetPorts", {out}, variant([pp](VARIANT* v) { return pp->GetPorts(v); })},
             {L"IsPortOpen", {out}, number([pp](LONG* v) { return pp->IsPortOpen(v); })},
             {L"GetLastError", {out}, text([pp](BSTR* v) { return pp->GetLastError(v); })},
             {L"GetTransport", {out}, object([pp](IUnknown** v) { return pp->GetTransport(v); })},
         }},
        {"Deviceops", deviceopsDispatch.Get(), o,
         {
             {L"ReadBlock", {out, 0, 16, out},
              [o](std::vector<winsupport::Variant>& v) {
                  LONG chip = -12345;
                  const HRESULT hr = o->ReadBlock(v[0].Get(), 0, 16, &chip);
                  PutNumber(v[1], chip);
                  return hr;
              }},
             {L"TableRead", {out, out, 0, out},
              [o](std::vector<winsupport::Variant>& v) {
                  LONG xa = -12345;
                  LONG chip = -12345;
                  const HRESULT hr = o->TableRead(&xa, v[1].Get(), 0, &chip);
                  PutNumber(v[0], xa);
                  PutNumber(v[2], chip);
                  return hr;
              }},
             {L"Checksum", {0, out}, number([o](LONG* v) { return o->Checksum(0, v); })},
             {L"GetLastError", {out}, text([o](BSTR* v) { return o->GetLastError(v); })},
             {L"ReadRam", {0, 4, out}, variant([o](VARIANT* v) { return o->ReadRam(0, 4, v); })},
             {L"GetFlashBanks", {out}, number([o](LONG* v) { return o->GetFlashBanks(v); })},
             {L"GetFlashBlocksPerBank", {out}, number([o](LONG* v) { return o->GetFlashBlocksPerBank(v); })},
             {L"GetFlashSectorSize", {out}, number([o](LONG* v) { return o->GetFlashSectorSize(v); })},
         }},
    };
    size_t succeeded = 0;
    for (const Object& target : objects) {
        // IDispatch's methods through the interface reach the same names.
        LPOLESTR lastError[] = {const_cast<LPOLESTR>(L"GetLastError")};
        DISPID throughOwn = DISPID_UNKNOWN;
        DISPID throughDispatch = DISPID_UNKNOWN;
        EXPECT_EQ(S_OK, target.own->GetIDsOfNames(IID_NULL, lastError, 1, 0, &throughOwn)) << target.name;
        EXPECT_EQ(S_OK, target.dispatch->GetIDsOfNames(IID_NULL, lastError, 1, 0, &throughDispatch));
        EXPECT_EQ(throughDispatch, throughOwn) << target.name;
        for (const Getter& getter : target.getters) {
            std::string name = std::string(target.name) + "::";
            for (const wchar_t* c = getter.name; *c; ++c) {
                name += static_cast<char>(*c);
            }
            std::vector<winsupport::Variant> lateBoundValues;
            std::vector<winsupport::Variant> ownValues;
            const std::string lateBound = ThroughDispatch(target.dispatch, getter, lateBoundValues);
            const std::string own = ThroughInterface(getter, ownValues);
            EXPECT_EQ(lateBound, own) << name << ": through its own interface, late-bound first";
            EXPECT_EQ(std::string::npos, lateBound.find("nothing")) << name << " answers nothing late-bound";
            succeeded += lateBound.starts_with("0x0000000") ? 1 : 0;
        }
    }
    // A value that has nowhere to go is refused, as in the object's process.
    EXPECT_TRUE(FAILED(device->GetLastError(nullptr)));
    EXPECT_TRUE(FAILED(programmer->GetPower(nullptr)));
    // Only the ProgramDevice's Checksum fails: no HEX file is set to compare with.
    EXPECT_EQ(27u, succeeded) << "getters that answered";
    programmer->ReleaseChip();
}

// Many short clients in a row, each a script of its own that creates
// "Wyvelin.Document", runs one Verify on "LPT1" and lets the object go. Every
// second client starts as soon as the one before has ended, while that one's
// program may still be ending; after it, every program has ended. A program
// left running (it would keep "LPT1" from the next client) or a client that
// hangs is counted and ended.
TEST_F(ProcessTest, EveryProgramStartedForAShortClientEndsAfterIt)
{
    ASSERT_TRUE(LoftmereServesItsClasses());
    const std::string install = RegistrySettings::GetInstallFolder();
    ASSERT_FALSE(install.empty()) << "the wyvelin_install fixture names the install folder";
    const simtest::TempFolder scratch;
    portkit::SimulationSettings settings;
    settings.chip.preset = "F0-4K";
    const portkit::SimulationScope simulation(settings);
    const simtest::BitstreamKeyScope bitstreamKey(std::string(zelmsim::kTestBitstreamKey));
    const simtest::SupervisoryKeyScope supervisoryKeys;
    const std::string script = scratch.Path() + "\\verify-once.vbs";
    {
        const std::string text = "Set d = CreateObject(\"Wyvelin.Document\")\r\n"
                                 "r = d.AutoSetPortName(\"LPT1\")\r\n"
                                 "If r = 0 Then r = d.SetHexFilePath(\"" +
                                 install +
                                 "\\Samples\\QM7A104.hex\")\r\n"
                                 "If r = 0 Then r = d.AutoVerify\r\n"
                                 "Set d = Nothing\r\n"
                                 "WScript.Quit 0\r\n";
        winsupport::UniqueFileHandle file(::CreateFileA(script.c_str(), GENERIC_WRITE, 0, nullptr,
                                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                        nullptr));
        ASSERT_TRUE(file);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written,
                                nullptr));
    }
    ASSERT_TRUE(WyvelinProcesses().empty()) << "a program of an earlier test still runs";
    const auto endAll = [](const std::set<DWORD>& ids) {
        for (const DWORD id : ids) {
            winsupport::UniqueKernelHandle server(
                ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
            if (server) {
                ::TerminateProcess(server.Get(), 1);
                ::WaitForSingleObject(server.Get(), 10000);
            }
        }
    };

    constexpr int kClients = 30;
    int hungClients = 0;
    size_t left = 0;
    std::set<DWORD> servers;
    for (int client = 0; client < kClients; ++client) {
        std::string line = "cscript.exe //nologo \"" + script + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
        winsupport::UniqueKernelHandle process(info.hProcess);
        ::CloseHandle(info.hThread);
        // The bound only tells a hung client from a slow machine.
        if (::WaitForSingleObject(process.Get(), 120000) != WAIT_OBJECT_0) {
            ++hungClients;
            ::TerminateProcess(process.Get(), 1);
            ::WaitForSingleObject(process.Get(), 10000);
        }
        const auto running = WyvelinProcesses();
        servers.insert(running.begin(), running.end());
        if (client % 2 == 0) {
            continue; // the next client starts at once
        }
        // The bound only tells a program that never ends from a slow machine.
        WaitFor([] { return WyvelinProcesses().empty(); }, 30000);
        const auto stayed = WyvelinProcesses();
        left += stayed.size();
        endAll(stayed); // frees "LPT1" for the next client
    }
    std::printf("%d short clients (%d hung), %zu program(s) seen running after their client, "
                "%zu left running\n",
                kClients, hungClients, servers.size(), left);
    EXPECT_EQ(0, hungClients);
    EXPECT_EQ(0u, left) << "program(s) that never ended";
}
